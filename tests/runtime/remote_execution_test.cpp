/*
 * Runs execute_cloud against an HTTP peer inside the test and checks both ends: the request the
 * peer received and the JSON answer the caller gets. The fixture holds the client and the peer; a
 * test builds a payload and a RemoteCall, sets the peer's reply if the default does not fit, runs
 * the call to its end and then reads the answer or the last request. The reply must be set before
 * the run, and it stays in force until it is replaced.
 */
#include "core/runtime/remote_execution.hpp"

#include <gtest/gtest.h>

#include "core/net/http_client.hpp"
#include "tests/support/answer_value.hpp"
#include "tests/support/async.hpp"
#include "tests/support/fake_peer.hpp"

namespace ternivaldo::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakePeer;
using testing::Reply;

// A payload that is authorised for the cloud and names no model and no trace id, so a test sets
// just what it is about. The mode given here comes back as executionMode in the provenance.
CapabilityInvokePayload payload(std::string capability, json input = json::object()) {
    CapabilityInvokePayload p;
    p.capability = std::move(capability);
    p.security_mode = "cloud-only";
    p.cloud_authorized = true;
    p.input = std::move(input);
    return p;
}

// googletest builds a new fixture for each test, so recorded requests and a changed reply do not
// carry over from one test to another.
class RemoteExecution : public ::testing::Test {
protected:
    // The call is taken by value and moved onward, so a test can pass the same RemoteCall again
    // afterwards.
    json run(const CapabilityInvokePayload& p, RemoteCall call) {
        return testing::answer_value(testing::run_async(execute_cloud(Clock::now(), client, p, std::move(call))));
    }
    json run(const CapabilityInvokePayload& p) { return run(p, cloud()); }
    // Gives the peer's bare address without a path; tests alter the returned call to change road,
    // endpoint or time-out.
    RemoteCall cloud(std::optional<std::string> key = std::nullopt) {
        return {.endpoint = endpoint.url(), .road = kCloudRoad, .key = std::move(key)};
    }
    // Needs at least one recorded request, as back() on an empty list is undefined.
    json sent() const { return json::parse(endpoint.requests().back().body); }

    net::HttpClient client = net::HttpClient::proxy_client();
    // A chat reply that names its own model, which lets a test tell the served model from the
    // requested one.
    FakePeer endpoint{Reply::json(200, R"({"model":"served-model","choices":[{"message":{"content":"hi"}}]})")};
};

// Covers the whole path once: the key and trace id are padded to show that both are trimmed before
// they become headers.
TEST_F(RemoteExecution, ChatSuccess) {
    auto p = payload("text.generate", {{"prompt", "Say hi"}});
    p.trace_id = "  trace-7 ";
    const json answer = run(p, cloud(" sk-1 "));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["output"], json({{"text", "hi"}}));
    // Asked with contains, because operator[] on a const json must not be given a missing key.
    EXPECT_FALSE(answer.contains("memory"));
    // Only the type is checked: the time varies, and a quick local call may well take 0 ms.
    EXPECT_TRUE(answer["latencyMs"].is_number_unsigned());
    const json& provenance = answer["provenance"];
    EXPECT_EQ(provenance["actualTarget"], "cloud");
    EXPECT_EQ(provenance["backend"], "cloud-openai-compat");
    EXPECT_EQ(provenance["modelVersion"], "cloud");
    // The model named in the reply, not the default that was requested in the body below.
    EXPECT_EQ(provenance["modelId"], "served-model");
    EXPECT_EQ(provenance["executionMode"], "cloud-only");
    EXPECT_EQ(provenance["fallbackTriggered"], false);
    EXPECT_EQ(provenance["simulated"], false);

    // Exactly one request shows that the call sends no probe and no repeat; the ASSERT also guards
    // the index that follows.
    ASSERT_EQ(endpoint.requests().size(), 1u);
    const auto request = endpoint.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer sk-1");
    EXPECT_EQ(request.header("x-trace-id"), "trace-7");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // Compared as text, which pins the sorted keys and the absence of extra fields. The model is
    // the default, since the payload names none.
    EXPECT_EQ(request.body,
              R"({"messages":[{"content":"Say hi","role":"user"}],"model":"gpt-4o-mini","stream":false})");
}

// The same peer serves as the private endpoint: the road supplies the labels, and the fallback
// flag is reported as the caller set it.
TEST_F(RemoteExecution, PrivateRoadLabels) {
    RemoteCall call = cloud();
    call.road = kPrivateRoad;
    call.fallback_triggered = true;
    // Copied on purpose: the answer is a temporary, and a reference into it would dangle after
    // this statement.
    const json provenance = run(payload("text.generate"), call)["provenance"];
    EXPECT_EQ(provenance["actualTarget"], "private");
    EXPECT_EQ(provenance["modelVersion"], "private");
    EXPECT_EQ(provenance["backend"], "private-ai");
    EXPECT_EQ(provenance["fallbackTriggered"], true);
}

// A blank value must leave the header out altogether, rather than send an empty trace id or a
// "Bearer" without a token.
TEST_F(RemoteExecution, NoKeyOrTraceWhenBlank) {
    auto p = payload("text.generate");
    p.trace_id = " \t";
    run(p, cloud(" "));
    const auto request = endpoint.requests().back();
    EXPECT_EQ(request.header("authorization"), std::nullopt);
    EXPECT_EQ(request.header("x-trace-id"), std::nullopt);
}

// Each row gives a payload with the path and body it must produce. The model is chosen from the
// trimmed cloud_model, then the trimmed preferred_model_id, then the default, with blank values
// skipped.
TEST_F(RemoteExecution, RequestBodies) {
    struct Case {
        std::string name;
        CapabilityInvokePayload payload;
        std::string_view target;
        json body;
    };
    auto with_models = [](CapabilityInvokePayload p, std::optional<std::string> cloud_model,
                          std::optional<std::string> preferred) {
        p.cloud_model = std::move(cloud_model);
        p.preferred_model_id = std::move(preferred);
        return p;
    };
    // json::array is spelled out because a bare list of pairs would be read as an object.
    const json user_prompt = json::array({{{"content", "p"}, {"role", "user"}}});
    const json text_part = {{"text", "look"}, {"type", "text"}};
    // Builds the expected part from the final url, so rows with bare base64 spell out the added
    // prefix themselves.
    auto image = [](std::string url) { return json{{"image_url", {{"url", url}}}, {"type", "image_url"}}; };
    // Deliberately malformed, with a numeric content and a plain string: ready-made messages are
    // passed on without being checked or reshaped.
    const json given_messages = json::array({{{"role", "system"}, {"content", 1}}, "odd"});
    const Case cases[] = {
        {"cloudModel trimmed wins", with_models(payload("text.generate", {{"prompt", "p"}}), " big ", "pref"),
         "/v1/chat/completions", {{"messages", user_prompt}, {"model", "big"}, {"stream", false}}},
        {"blank cloudModel gives preferred", with_models(payload("text.generate", {{"prompt", "p"}}), " ", " pref "),
         "/v1/chat/completions", {{"messages", user_prompt}, {"model", "pref"}, {"stream", false}}},
        {"both blank give the default", with_models(payload("text.generate", {{"prompt", "p"}}), "", "\u3000"),
         "/v1/chat/completions", {{"messages", user_prompt}, {"model", "gpt-4o-mini"}, {"stream", false}}},
        {"prompt of another type is empty", payload("text.generate", {{"prompt", 3}}), "/v1/chat/completions",
         {{"messages", json::array({{{"content", ""}, {"role", "user"}}})}, {"model", "gpt-4o-mini"},
          {"stream", false}}},
        {"input not an object", payload("text.translate", json::array({1})), "/v1/chat/completions",
         {{"messages", json::array({{{"content", ""}, {"role", "user"}}})}, {"model", "gpt-4o-mini"},
          {"stream", false}}},
        {"messages copied unchanged, images ignored",
         payload("vision.analyze", {{"messages", given_messages}, {"images", {"x"}}, {"prompt", "p"}}),
         "/v1/chat/completions", {{"messages", given_messages}, {"model", "gpt-4o-mini"}, {"stream", false}}},
        {"vision parts", payload("vision.analyze", {{"prompt", "look"},
                                                    {"images", {"http://a/1.png", "https://b", "data:x", "HTTP://C",
                                                                "aGVsbG8=", 5, nullptr}}}),
         "/v1/chat/completions",
         {{"messages",
           json::array({{{"role", "user"},
                         {"content", json::array({text_part, image("http://a/1.png"), image("https://b"),
                                                  image("data:x"), image("data:image/png;base64,HTTP://C"),
                                                  image("data:image/png;base64,aGVsbG8=")})}}})},
          {"model", "gpt-4o-mini"},
          {"stream", false}}},
        {"vision with empty images", payload("vision.analyze", {{"prompt", "look"}, {"images", json::array()}}),
         "/v1/chat/completions",
         {{"messages", json::array({{{"role", "user"}, {"content", json::array({text_part})}}})},
          {"model", "gpt-4o-mini"},
          {"stream", false}}},
        {"images outside vision are ignored", payload("text.generate", {{"prompt", "p"}, {"images", {"x"}}}),
         "/v1/chat/completions", {{"messages", user_prompt}, {"model", "gpt-4o-mini"}, {"stream", false}}},
        {"embedding text", payload("embedding.encode", {{"text", " t "}, {"input", "i"}}), "/v1/embeddings",
         {{"input", " t "}, {"model", "gpt-4o-mini"}}},
        {"embedding empty text counts", payload("embedding.encode", {{"text", ""}, {"input", "i"}}),
         "/v1/embeddings", {{"input", ""}, {"model", "gpt-4o-mini"}}},
        {"embedding falls back to input", payload("embedding.encode", {{"text", 1}, {"input", "i"}}),
         "/v1/embeddings", {{"input", "i"}, {"model", "gpt-4o-mini"}}},
        {"embedding of nothing", payload("embedding.encode"), "/v1/embeddings",
         {{"input", ""}, {"model", "gpt-4o-mini"}}},
    };
    for (const auto& c : cases) {
        // The answer is ignored, as the default chat reply does not suit the embedding rows; this
        // test looks only at what was sent.
        run(c.payload);
        EXPECT_EQ(endpoint.requests().back().target, c.target) << c.name;
        EXPECT_EQ(sent(), c.body) << c.name;
    }
}

// Trailing slashes go before the path is added, so the three spellings reach the same target.
TEST_F(RemoteExecution, EndpointSlashesAreDropped) {
    for (std::string suffix : {"", "/", "//"}) {
        RemoteCall call = cloud();
        call.endpoint += suffix;
        EXPECT_EQ(run(payload("text.generate"), call)["ok"], true) << suffix;
        EXPECT_EQ(endpoint.requests().back().target, "/v1/chat/completions") << suffix;
    }
    RemoteCall v1 = cloud();
    // A path in the endpoint is kept, so "/v1" appears twice in the target. The endpoint is
    // expected to be the server's root, without the version.
    v1.endpoint += "/v1";
    run(payload("text.generate"), v1);
    EXPECT_EQ(endpoint.requests().back().target, "/v1/v1/chat/completions");
}

// A successful status with an odd JSON body is still a success: missing or mistyped text becomes
// "", and a missing embedding becomes an empty array.
TEST_F(RemoteExecution, ReplyShapes) {
    struct Case {
        std::string_view capability;
        std::string reply;
        json output;
        std::string_view model_id;
    };
    // Chat takes the first choice's content if it is a string and otherwise looks at "text" and
    // "response": content 7 with text "b" gives "b". "choices" must be an array, so an object
    // there is passed over. The reply's model counts for chat when it is a non-empty string; for
    // embeddings it is ignored, so "m-2" still reports the default.
    const Case cases[] = {
        {"text.generate", R"({"choices":[{"message":{"content":"a"}}],"text":"b","response":"c"})", {{"text", "a"}},
         "gpt-4o-mini"},
        {"text.generate", R"({"choices":[{"message":{"content":7}}],"text":"b"})", {{"text", "b"}}, "gpt-4o-mini"},
        {"text.generate", R"({"choices":[],"response":"c","model":""})", {{"text", "c"}}, "gpt-4o-mini"},
        {"text.generate", R"({"choices":{"message":{"content":"a"}},"model":7})", {{"text", ""}}, "gpt-4o-mini"},
        {"text.generate", R"([1,2])", {{"text", ""}}, "gpt-4o-mini"},
        {"text.generate", R"({"model":"m-1"})", {{"text", ""}}, "m-1"},
        {"embedding.encode", R"({"data":[{"embedding":[0.5,1]}],"embedding":[9],"model":"m-2"})",
         {{"embedding", {0.5, 1}}}, "gpt-4o-mini"},
        {"embedding.encode", R"({"data":[{"other":1}],"embedding":[2]})", {{"embedding", {2}}}, "gpt-4o-mini"},
        {"embedding.encode", R"({"data":[]})", {{"embedding", json::array()}}, "gpt-4o-mini"},
    };
    for (const auto& c : cases) {
        endpoint.set_reply(Reply::json(200, c.reply));
        const json answer = run(payload(std::string(c.capability)));
        EXPECT_EQ(answer["ok"], true) << c.reply;
        EXPECT_EQ(answer["output"], c.output) << c.reply;
        EXPECT_EQ(answer["provenance"]["modelId"], c.model_id) << c.reply;
    }
}

// The error code tells how far the call got: CLOUD_RUNTIME_UNAVAILABLE when no reply began,
// CLOUD_BACKEND_ERROR when one did but its status or body could not be used.
TEST_F(RemoteExecution, Failures) {
    std::string gone;
    {
        // The url is copied out while the peer lives, giving an address that was really bound a
        // moment before.
        FakePeer closed;
        gone = closed.url();
    }  // the port is free again: connections are refused

    struct Case {
        std::string name;
        std::string_view capability;
        std::optional<Reply> reply;  // none: the endpoint is gone
        std::string endpoint_suffix;
        std::string_view code;
        // Only a prefix, because the tail of some messages carries the cause, whose wording is not
        // pinned here.
        std::string message_prefix;
    };
    // The 500 row has a well-formed JSON body and fails all the same: the status decides. A
    // redirect is reported as its own 302. A present "embedding" of the wrong type, null included,
    // is an error, unlike an absent one, which gives an empty array.
    const Case cases[] = {
        {"chat refused", "text.generate", std::nullopt, "", "CLOUD_RUNTIME_UNAVAILABLE",
         "Remote chat endpoint unreachable: "},
        {"embeddings refused", "embedding.encode", std::nullopt, "", "CLOUD_RUNTIME_UNAVAILABLE",
         "Remote embedding endpoint unreachable: "},
        {"chat 500", "text.generate", Reply::json(500, R"({"choices":[]})"), "", "CLOUD_BACKEND_ERROR",
         "Remote chat endpoint returned HTTP 500"},
        {"embeddings 404", "embedding.encode", Reply::text(404, "no"), "", "CLOUD_BACKEND_ERROR",
         "Remote embedding endpoint returned HTTP 404"},
        {"redirect not followed", "text.generate", Reply::redirect("/elsewhere"), "", "CLOUD_BACKEND_ERROR",
         "Remote chat endpoint returned HTTP 302"},
        {"chat 200 not JSON", "text.generate", Reply::text(200, "<html>"), "", "CLOUD_BACKEND_ERROR",
         "Remote chat endpoint returned an unreadable reply: "},
        {"embeddings 200 cut short", "embedding.encode", Reply{.body = std::string(100, 'x'), .close_after = 10}, "",
         "CLOUD_BACKEND_ERROR", "Remote embedding endpoint returned an unreadable reply: "},
        {"embedding that is a text", "embedding.encode", Reply::json(200, "{\"data\":[{\"other\":1}],\"embedding\":\"odd\"}"), "", "CLOUD_BACKEND_ERROR",
         "Remote embedding endpoint returned an unreadable reply: embedding is not an array of numbers"},
        {"embedding that is an object", "embedding.encode", Reply::json(200, "{\"data\":[{\"embedding\":{}}]}"), "", "CLOUD_BACKEND_ERROR",
         "Remote embedding endpoint returned an unreadable reply: embedding is not an array of numbers"},
        {"embedding that is null", "embedding.encode", Reply::json(200, "{\"embedding\":null}"), "", "CLOUD_BACKEND_ERROR",
         "Remote embedding endpoint returned an unreadable reply: embedding is not an array of numbers"},
    };
    for (const auto& c : cases) {
        auto p = payload(std::string(c.capability));
        // Differs from the default, so the modelId check below proves that a failed call reports
        // the requested model.
        p.cloud_model = "chosen";
        RemoteCall call = cloud();
        if (c.reply) endpoint.set_reply(*c.reply);
        else call.endpoint = gone;
        const json answer = run(p, call);
        EXPECT_EQ(answer["ok"], false) << c.name;
        EXPECT_EQ(answer["errorCode"], c.code) << c.name;
        EXPECT_TRUE(answer["errorMessage"].get<std::string>().starts_with(c.message_prefix))
            << c.name << ": " << answer["errorMessage"];
        EXPECT_FALSE(answer.contains("output")) << c.name;
        EXPECT_FALSE(answer.contains("memory")) << c.name;
        EXPECT_EQ(answer["provenance"]["modelId"], "chosen") << c.name;
        EXPECT_EQ(answer["provenance"]["actualTarget"], "cloud") << c.name;
    }
}

// "///" is stripped to an empty base, which leaves the client no host to connect to. The result is
// an ordinary error answer with the same code as an unreachable server, and no request goes out.
TEST_F(RemoteExecution, EndpointOfSlashesOnlyIsRefusedByTheClient) {
    RemoteCall call = cloud();
    call.endpoint = "///";
    const json answer = run(payload("text.generate"), call);
    EXPECT_EQ(answer["errorCode"], "CLOUD_RUNTIME_UNAVAILABLE");
    EXPECT_TRUE(endpoint.requests().empty());
}

// One limit covers both phases, and the code shows which one it cut off: a stalled body counts as
// a backend error, a missing head as an unavailable runtime.
TEST_F(RemoteExecution, TimeOutCoversTheBody) {
    // The head arrives at once, the body never ends: the time-out still ends the call.
    endpoint.set_reply(Reply{.body = R"({"choices":[{"message":{"content":"late"}}]})", .stall_after = 5});
    RemoteCall call = cloud();
    // Short, because both calls below wait for the limit to run out.
    call.timeout = 200ms;
    const json stalled = run(payload("text.generate"), call);
    EXPECT_EQ(stalled["errorCode"], "CLOUD_BACKEND_ERROR");

    // No head arrives this time. The same call object is used again, so the 200 ms limit still
    // applies.
    endpoint.set_reply(Reply{.never_answer = true});
    const json silent = run(payload("embedding.encode"), call);
    EXPECT_EQ(silent["errorCode"], "CLOUD_RUNTIME_UNAVAILABLE");
}

}  // namespace
}  // namespace ternivaldo::runtime
