/*
 * Checks how a capability call reaches a local model adapter and how the adapter's answer comes
 * back. A capability text picks an AdapterKind, the kind picks an endpoint and the shape of the
 * request body, and later decides which fields are added to the answer. Nothing is sent: each step
 * is called on its own with literal input and compared with a literal result. The registry of
 * native models is pinned separately, by its order and one full descriptor.
 */
#include "core/runtime/native_adapters.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "tests/support/scoped_env.hpp"

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;

using ternivaldo::testing::ScopedEnv;

// Walks the real table, so a row added there is checked here too; the set collects the kinds to
// show that all four are reachable.
TEST(NativeAdapters, KindByExactCapability) {
    std::set<AdapterKind> served;
    for (const auto& row : adapter_capabilities()) {
        EXPECT_EQ(adapter_kind_for_capability(row.capability), row.kind) << row.capability;
        served.insert(row.kind);
        // Only the exact text names the adapter.
        std::string upper(row.capability);
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(adapter_kind_for_capability(upper), std::nullopt);
        EXPECT_EQ(adapter_kind_for_capability(std::string(row.capability) + " "), std::nullopt);
        // Drops the first character; an empty capability in the table would make substr throw.
        EXPECT_EQ(adapter_kind_for_capability(row.capability.substr(1)), std::nullopt);
    }
    for (std::string_view other : {"text.generate", "vision.segment", ""})
        EXPECT_EQ(adapter_kind_for_capability(other), std::nullopt) << other;
    // A set, because several capabilities may share a kind. A row with a fifth kind fails here
    // until it is listed.
    EXPECT_EQ(served, (std::set{AdapterKind::asr, AdapterKind::ocr, AdapterKind::image, AdapterKind::tts}));
}

// The order is override, given value, environment variable, built-in local address. Each candidate
// is trimmed and loses its trailing slashes; a blank one passes the choice on to the next.
TEST(NativeAdapters, EndpointResolutionOrder) {
    ScopedEnv tts("TERNIVALDO_LOCAL_TTS_URL", std::nullopt);
    ScopedEnv ocr("TERNIVALDO_LOCAL_OCR_URL", " http://env-ocr:1/ \t");
    ScopedEnv asr("TERNIVALDO_LOCAL_ASR_URL", "///");
    ScopedEnv image("TERNIVALDO_LOCAL_IMAGE_URL", "   ");
    // Blank and slashes-only differ: "   " becomes no value, while "///" is a value that shrinks
    // to "". An empty base therefore still ends the search, where a blank one lets it go on.
    const auto from_env = NativeAdapterEndpoints::from_env();
    EXPECT_EQ(from_env.tts, std::nullopt);
    EXPECT_EQ(from_env.ocr, "http://env-ocr:1");
    EXPECT_EQ(from_env.asr, "");
    EXPECT_EQ(from_env.image, std::nullopt);

    // Only tts and ocr are filled in, so asr and image show the later sources. The variables are
    // read again during resolution, so the ScopedEnv objects must still be alive then.
    NativeAdapterEndpoints given;
    given.tts = " http://given:2// ";
    given.ocr = "  ";
    struct Case {
        AdapterKind kind;
        std::optional<std::string_view> override_url;
        std::string_view expected;
    };
    const Case cases[] = {
        {AdapterKind::tts, "  http://override:3//  ", "http://override:3"},
        {AdapterKind::tts, " \u3000 ", "http://given:2"},
        {AdapterKind::tts, {}, "http://given:2"},
        {AdapterKind::ocr, {}, "http://env-ocr:1"},  // a blank given value falls through to the variable
        {AdapterKind::asr, {}, ""},                  // a variable of slashes only leaves an empty base
        {AdapterKind::asr, "//", ""},
        {AdapterKind::image, {}, "http://127.0.0.1:18103"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_adapter_endpoint(given, c.kind, c.override_url), c.expected) << c.override_url.value_or("-");
    EXPECT_EQ(resolve_adapter_endpoint({}, AdapterKind::tts, {}), "http://127.0.0.1:18104");
}

// The adapter's main field is filled from an alias, which stays in the body beside it. Presence
// decides, not value: a null "audio" blocks audioBase64, and a null "input" beats "prompt" for
// tts, giving a null "text". Values of any type are copied as they are.
TEST(NativeAdapters, RequestBodyCompletion) {
    struct Case {
        AdapterKind kind;
        json input;
        json expected;
    };
    // The last two rows show the fixed part: input that is not an object counts as empty,
    // adapterEndpoint is removed, and the caller's own model and capability are overwritten.
    const Case cases[] = {
        {AdapterKind::asr,
         {{"audioUrl", "u"}, {"audioPath", "p"}},
         {{"audio", "u"}, {"audioUrl", "u"}, {"audioPath", "p"}, {"model", "m"}, {"capability", "c"}}},
        {AdapterKind::asr,
         {{"audio", nullptr}, {"audioBase64", "b"}},
         {{"audio", nullptr}, {"audioBase64", "b"}, {"model", "m"}, {"capability", "c"}}},
        {AdapterKind::ocr,
         {{"document", {{"page", 1}}}},
         {{"image", {{"page", 1}}}, {"document", {{"page", 1}}}, {"model", "m"}, {"capability", "c"}}},
        {AdapterKind::image, {{"text", 5}}, {{"prompt", 5}, {"text", 5}, {"model", "m"}, {"capability", "c"}}},
        {AdapterKind::tts,
         {{"prompt", "p"}, {"input", nullptr}},
         {{"text", nullptr}, {"prompt", "p"}, {"input", nullptr}, {"model", "m"}, {"capability", "c"}}},
        {AdapterKind::tts, {{"other", 1}}, {{"other", 1}, {"model", "m"}, {"capability", "c"}}},
        {AdapterKind::ocr, "not an object", {{"model", "m"}, {"capability", "c"}}},
        {AdapterKind::asr,
         {{"adapterEndpoint", "http://x"}, {"model", "theirs"}, {"capability", "theirs"}},
         {{"model", "m"}, {"capability", "c"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_adapter_request(c.kind, "c", "m", c.input), c.expected) << c.input.dump();
}

// A "text" already present is kept, even when null; otherwise asr takes a string transcript and
// ocr joins the string texts of its blocks with newlines, both ending in "" when there is none. An
// answer that is not an object is wrapped under "raw" first. For tts, audioBase64 is added only
// from a string "audio".
TEST(NativeAdapters, OutputNormalisation) {
    struct Case {
        AdapterKind kind;
        json answer;
        json expected;
    };
    // For images, "data" wins even when empty, and within an entry b64_json beats url, so {url
    // u1}, {b64_json b2, url u2}, {} give ["u1","b2"]. Without "data", imageBase64 beats imageUrl;
    // a null imageUrl still counts as present and gives [null]. With none of them, no "images" key
    // is added.
    const Case cases[] = {
        {AdapterKind::asr, {{"transcript", "hello"}}, {{"transcript", "hello"}, {"text", "hello"}}},
        {AdapterKind::asr, {{"transcript", 3}}, {{"transcript", 3}, {"text", ""}}},
        {AdapterKind::asr, {{"text", nullptr}, {"backend", "b"}}, {{"text", nullptr}, {"backend", "b"}}},
        {AdapterKind::ocr,
         {{"blocks", {{{"text", "a"}}, {{"box", 1}}, {{"text", "b"}}}}},
         {{"blocks", {{{"text", "a"}}, {{"box", 1}}, {{"text", "b"}}}}, {"text", "a\nb"}}},
        {AdapterKind::ocr, "plain", {{"raw", "plain"}, {"text", ""}}},
        {AdapterKind::ocr, {{"blocks", "x"}}, {{"blocks", "x"}, {"text", ""}}},
        {AdapterKind::image,
         {{"data", {{{"url", "u1"}}, {{"b64_json", "b2"}, {"url", "u2"}}, json::object()}}},
         {{"data", {{{"url", "u1"}}, {{"b64_json", "b2"}, {"url", "u2"}}, json::object()}}, {"images", {"u1", "b2"}}}},
        {AdapterKind::image,
         {{"data", json::array()}, {"imageUrl", "u"}},
         {{"data", json::array()}, {"imageUrl", "u"}, {"images", json::array()}}},
        {AdapterKind::image,
         {{"imageBase64", "b"}, {"imageUrl", "u"}},
         {{"imageBase64", "b"}, {"imageUrl", "u"}, {"images", {"b"}}}},
        {AdapterKind::image, {{"imageUrl", nullptr}}, {{"imageUrl", nullptr}, {"images", {nullptr}}}},
        {AdapterKind::image, {{"other", 1}}, {{"other", 1}}},
        {AdapterKind::tts, {{"audio", "a"}}, {{"audio", "a"}, {"audioBase64", "a"}}},
        {AdapterKind::tts, {{"audio", 1}}, {{"audio", 1}}},
        {AdapterKind::tts, json::array({1}), {{"raw", {1}}}},
        {AdapterKind::asr, nullptr, {{"raw", nullptr}, {"text", ""}}},
    };
    for (const auto& c : cases) {
        const auto output = normalize_adapter_output(c.kind, c.answer.dump());
        ASSERT_TRUE(output) << c.answer.dump();
        // Compared as parsed values, so key order and spacing do not matter here; the next test
        // pins the exact text.
        EXPECT_EQ(json::parse(output->text()), c.expected) << c.answer.dump();
    }
}

// The answer is handed on as it stands: its members' texts unchanged, in ascending key order,
// the last of a repeated key kept, and what normalisation adds written from the answer's text.
TEST(NativeAdapters, AnswersHandedOnAsTheyStand) {
    // Texts rather than json values, since parsing would lose the escapes, number spellings and
    // repeated keys under test.
    struct Case {
        AdapterKind kind;
        std::string_view answer;
        std::string_view output;
    };
    const Case cases[] = {
        {AdapterKind::asr, R"( {"z": [1, 2.50, 1e3], "b\u0061": {"k" : "\u00e9"}, "transcript":"hi\n"} )",
         R"({"b\u0061":{"k" : "\u00e9"},"text":"hi\n","transcript":"hi\n","z":[1, 2.50, 1e3]})"},
        {AdapterKind::asr, R"({"transcript":"a","transcript":2,"b":1,"b":[3]})", R"({"b":[3],"text":"","transcript":2})"},
        {AdapterKind::ocr, R"({"blocks":[{"text":"a\"b"},{"text":"x","text":7},{"text":"\u00e9"}]})",
         R"({"blocks":[{"text":"a\"b"},{"text":"x","text":7},{"text":"\u00e9"}],"text":"a\"b\n\u00e9"})"},
        {AdapterKind::image, R"({"data":[{"url":"u","url":"v"},{"imageUrl":null},3,{"b64_json":{"p":1}}]})",
         R"({"data":[{"url":"u","url":"v"},{"imageUrl":null},3,{"b64_json":{"p":1}}],"images":["v",null,{"p":1}]})"},
        {AdapterKind::tts, "\n [1, \"x\"]\t", R"({"raw":[1, "x"]})"},
        {AdapterKind::asr, R"("said")", R"({"raw":"said","text":""})"},
        {AdapterKind::ocr, R"({"\u0074ext":"kept"})", R"({"\u0074ext":"kept"})"},
    };
    for (const auto& c : cases) {
        const auto output = normalize_adapter_output(c.kind, std::string(c.answer));
        ASSERT_TRUE(output) << c.answer;
        EXPECT_EQ(output->text(), c.output) << c.answer;
        // The bound may be larger than the text but must not fall below it.
        EXPECT_GE(output->size_bound(), output->text().size()) << c.answer;
    }
    // Empty input, an unclosed object, trailing text, a trailing comma and an unknown escape all
    // have to come back as syntax errors, not as a "raw" wrapping.
    for (std::string_view broken : {"", "{\"a\":1", "{\"a\":1} x", "[1,]", "{\"a\":\"\\x\"}"}) {
        const auto output = normalize_adapter_output(AdapterKind::asr, std::string(broken));
        ASSERT_FALSE(output) << broken;
        EXPECT_TRUE(output.error().is_syntax()) << broken;
    }
}

// Order is part of what is checked, so inserting or moving a model means updating the count, the
// index and the id list together.
TEST(NativeAdapters, RegistryDescriptors) {
    const auto registry = native_adapter_registry();
    // ASSERT, not EXPECT, so that a shorter registry stops the test before index 1 is read.
    ASSERT_EQ(registry.size(), 8u);
    EXPECT_EQ(to_json(registry[1]).dump(),
              R"({"backend":"dedicated-flux2","capabilities":["image.generate","image.edit"],"lgplFree":true,)"
              R"("loadPolicy":"exclusive-gpu","memoryBudgetMb":6200,"modelId":"flux-2-klein-4b"})");
    std::vector<std::string_view> ids;
    for (const auto& d : registry) {
        ids.push_back(d.model_id);
        EXPECT_TRUE(d.lgpl_free);
        EXPECT_NE(d.backend, NativeBackendKind::ollama);
    }
    EXPECT_EQ(ids, (std::vector<std::string_view>{"qwen3.5:4b", "flux-2-klein-4b", "pp-ocrv5-mobile", "sam-2.1-tiny",
                                                  "depth-anything-v2-small", "chronos-2", "qwen3-asr:0.6b",
                                                  "qwen3-tts:0.6b"}));
}

}  // namespace
}  // namespace ternivaldo::runtime
