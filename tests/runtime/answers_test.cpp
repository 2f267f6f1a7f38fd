/*
 * Pins the JSON shape of provenance records and of success and failure answers, and the latency
 * figure those answers carry. Provenance is built first and handed to the answer builders, whose
 * result is read back as parsed JSON or as raw text. Key lists are compared whole, so an extra key
 * fails a test just as a missing one does.
 */
#include "core/runtime/answers.hpp"

#include <gtest/gtest.h>

#include "tests/support/answer_value.hpp"

#include <chrono>

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// nlohmann::json keeps object members sorted by key, so the expected lists have to be written in
// alphabetical order.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(Answers, ProvenanceRecords) {
    // Taken before the record is built and cut to whole seconds, so the timestamp may equal it but
    // not be lower.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const json plain = build_provenance("hybrid-ai", "cloud", true, true, "m", "v", "b");
    EXPECT_EQ(keys(plain),
              (std::vector<std::string>{"actualTarget", "backend", "cloudAuthorized", "executionMode",
                                        "fallbackTriggered", "modelId", "modelVersion", "simulated", "timestamp"}));
    EXPECT_EQ(plain["simulated"], false);
    EXPECT_EQ(plain["fallbackTriggered"], true);
    ASSERT_TRUE(plain["timestamp"].is_string());
    EXPECT_GE(std::stoll(plain["timestamp"].get<std::string>()), before);

    const json local = build_local_provenance("local-only", "local", false, false, "m", "v", "b", "http://x/y", true);
    EXPECT_EQ(local["endpoint"], "http://x/y");
    EXPECT_EQ(local["simulated"], true);
    EXPECT_EQ(local.size(), plain.size() + 1);
}

TEST(Answers, SuccessAndFailureCarryOnlyTheirKeys) {
    const auto start = Clock::now();
    const json ok = testing::answer_value(success_answer(
        "text.generate", json{{"text", "hi"}}, build_provenance("local-only", "local", false, false, "m", "v", "ollama"),
        json{{"granted", true}}, start));
    EXPECT_EQ(keys(ok), (std::vector<std::string>{"capability", "latencyMs", "memory", "ok", "output", "provenance"}));
    EXPECT_TRUE(ok["latencyMs"].is_number_unsigned());
    EXPECT_EQ(ok["output"], json({{"text", "hi"}}));

    // An output handed on as text is written in its place, as it stands.
    const auto handed_on = success_answer("audio.transcribe", *AnswerSlices::read(R"({"t" : [1, 2]})"), json::object(),
                                          std::nullopt, start);
    const std::string text = handed_on.text();
    // Latency varies between runs, so the text is compared on both sides of it. The spaces around
    // the input's colon are gone while the one inside [1, 2] survives: member values are copied as
    // text, not reformatted.
    EXPECT_EQ(text.substr(0, text.find("\"latencyMs\"")), R"({"capability":"audio.transcribe",)");
    EXPECT_EQ(text.substr(text.find("\"ok\"")), R"("ok":true,"output":{"t":[1, 2]},"provenance":{}})");

    // Passing {} leaves both keys out, whereas the empty object passed as provenance below still
    // writes its key.
    const json bare = failure_answer("x", "INVALID_EXECUTION_MODE", "Unsupported executionMode: y", {}, {}, start);
    EXPECT_EQ(keys(bare), (std::vector<std::string>{"capability", "errorCode", "errorMessage", "latencyMs", "ok"}));
    EXPECT_EQ(bare["ok"], false);

    const json full = failure_answer("x", "C", "M", json::object(), json{{"granted", false}}, start);
    EXPECT_EQ(keys(full), (std::vector<std::string>{"capability", "errorCode", "errorMessage", "latencyMs", "memory",
                                                    "ok", "provenance"}));
}

TEST(Answers, LatencyIsWholeElapsedMilliseconds) {
    // An unsigned count that went below zero would wrap to a huge number here.
    EXPECT_EQ(latency_ms(Clock::now() + 1h), 0u) << "a start not yet passed counts as 0";
    EXPECT_GE(latency_ms(Clock::now() - 1500ms), 1500u);
    // A minute of slack absorbs a slow machine, yet a result in microseconds, 1500000, would still
    // fail.
    EXPECT_LT(latency_ms(Clock::now() - 1500ms), 1500u + 60'000u);
}

}  // namespace
}  // namespace ternivaldo::runtime
