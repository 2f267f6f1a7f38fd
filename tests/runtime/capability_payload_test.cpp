/*
 * Feeds request bodies to the parser of capability calls and checks the resulting fields or the
 * error. A body may be an object with named fields or an array in fixed field order. Errors fall
 * into two classes, malformed text and well-formed JSON of the wrong shape, and the tests hold the
 * parser to that split.
 */
#include "core/runtime/capability_payload.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;

TEST(CapabilityPayload, DefaultsAndAliases) {
    // Only capability is required. The mode falls back to local-only and cloud use to false, so a
    // sparse request never turns the cloud on.
    auto minimal = parse_capability_invoke_payload(R"({"capability":"text.generate"})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    EXPECT_EQ(minimal->security_mode, "local-only");
    EXPECT_FALSE(minimal->cloud_authorized);
    EXPECT_EQ(minimal->trace_id, std::nullopt);
    EXPECT_TRUE(minimal->input.is_null());

    // Three spellings fill the same field.
    for (const char* key : {"executionMode", "securityMode", "security_mode"}) {
        auto body = parse_capability_invoke_payload(std::string(R"({"capability":"c",")") + key +
                                                    R"(":"cloud-only"})");
        ASSERT_TRUE(body) << key << ": " << body.error().text();
        EXPECT_EQ(body->security_mode, "cloud-only") << key;
    }

    // An explicit null for traceId equals leaving it out, and an unknown key is skipped together
    // with its nested value.
    auto full = parse_capability_invoke_payload(
        R"({"capability":" c ","cloudAuthorized":true,"preferredModelId":" p ","cloudEndpoint":"e",)"
        R"("cloudApiKey":"k","cloudModel":"m","adapter_endpoint":"a","traceId":null,)"
        R"("unknown":{"nested":[1,{"x":2}]},"input":{"prompt":"hi"}})");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->capability, " c ");  // texts stay as sent
    EXPECT_TRUE(full->cloud_authorized);
    EXPECT_EQ(full->preferred_model_id, " p ");
    EXPECT_EQ(full->cloud_endpoint, "e");
    EXPECT_EQ(full->cloud_api_key, "k");
    EXPECT_EQ(full->cloud_model, "m");
    EXPECT_EQ(full->adapter_endpoint, "a");
    EXPECT_EQ(full->trace_id, std::nullopt);
    EXPECT_EQ(full->input, json({{"prompt", "hi"}}));
}

TEST(CapabilityPayload, ArrayFormFollowsFieldOrder) {
    // The order is capability, mode, cloud permission, preferred model, cloud endpoint, key and
    // model, adapter endpoint, trace id, input.
    auto ten = parse_capability_invoke_payload(
        R"(["vision.analyze","hybrid-ai",true,"p","e","k","m","a","t",{"images":[]}])");
    ASSERT_TRUE(ten) << ten.error().text();
    EXPECT_EQ(ten->security_mode, "hybrid-ai");
    EXPECT_EQ(ten->adapter_endpoint, "a");
    EXPECT_EQ(ten->trace_id, "t");
    EXPECT_EQ(ten->input, json({{"images", json::array()}}));

    // Only the last position, input, may be left off; the refused cases below show that eight
    // elements are too few.
    auto nine = parse_capability_invoke_payload(R"(["c","local-only",false,null,null,null,null,null,null])");
    ASSERT_TRUE(nine) << nine.error().text();
    EXPECT_TRUE(nine->input.is_null());
}

TEST(CapabilityPayload, RefusedBodies) {
    struct Case {
        std::string_view body;
        bool syntax;
        std::string_view message;
    };
    // Aliases count as one field, so two spellings together are a duplicate, reported under the
    // main name. Null is refused for cloudAuthorized and executionMode even though both may be
    // absent. An array with an eleventh element belongs to the syntax class, unlike one that is
    // too short.
    const Case cases[] = {
        {R"({})", false, "missing field `capability`"},
        {R"({"capability":"c","securityMode":"a","executionMode":"b"})", false, "duplicate field `executionMode`"},
        {R"({"capability":"c","securityMode":"a","security_mode":"b"})", false, "duplicate field `executionMode`"},
        {R"({"capability":"c","adapterEndpoint":"a","adapter_endpoint":"b"})", false,
         "duplicate field `adapterEndpoint`"},
        {R"({"capability":"c","capability":"c"})", false, "duplicate field `capability`"},
        {R"({"capability":"c","cloudAuthorized":null})", false, "invalid type: null, expected a boolean"},
        {R"({"capability":"c","executionMode":null})", false, "invalid type: null, expected a string"},
        {R"({"capability":null})", false, "invalid type: null, expected a string"},
        {R"({"capability":"c","traceId":5})", false, "invalid type: integer `5`, expected a string"},
        {R"(["c","local-only",false,null,null,null,null,null])", false, "invalid length 8"},
        {R"(["c","local-only",false,null,null,null,null,null,null,null,1])", true, ""},
        {R"("text.generate")", false, "expected struct CapabilityInvokePayload"},
        {R"({"capability":"c"} x)", true, ""},
        {R"({"capability":"c")", true, ""},
    };
    for (const auto& c : cases) {
        auto body = parse_capability_invoke_payload(c.body);
        ASSERT_FALSE(body) << c.body;
        EXPECT_EQ(body.error().is_syntax(), c.syntax) << c.body << ": " << body.error().text();
        // An empty expected message is found in any text, so those rows check the class alone.
        EXPECT_NE(body.error().message.find(c.message), std::string::npos) << c.body << ": " << body.error().text();
    }
}

}  // namespace
}  // namespace ternivaldo::runtime
