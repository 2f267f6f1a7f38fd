// Large answers of many small objects, on every road that reads a peer's answer whole, through a
// gateway whose connections live on loops. Each answer comes back right, and none is worked on
// its loop: in the dev build a large body's work reached on a loop ends the process.
#include <gtest/gtest.h>

#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

#include <string>

namespace ternivaldo::gateway {
namespace {

using nlohmann::json;
using testing::FakePeer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestGateway;

constexpr int kSmallObjects = 60000;  // about 480 KB of {"a":1} objects

// Writes a JSON array by hand, with a comma before each object but the first: 60000 objects of 7
// bytes, 59999 commas and two brackets make 480,001 bytes.
std::string padding() {
    std::string pad = "[";
    for (int i = 0; i < kSmallObjects; ++i) pad += i ? R"(,{"a":1})" : R"({"a":1})";
    return pad + "]";
}

// Repeats a five-byte word and cuts the result to exactly `size` bytes, so text_of(7) is "word
// wo". The text holds no quote or backslash and can be spliced into the JSON literals below
// unescaped.
std::string text_of(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "word ";
    return text.substr(0, size);
}

TEST(LargeAnswers, EveryRoadReadsThemWholeAndOffItsLoop) {
    const std::string pad = padding();
    const std::string said = text_of(300 * 1024);
    std::string tags = R"({"models":[)", blocks = "[", segments = "[";
    for (int i = 0; i < kSmallObjects; ++i) {
        const std::string n = std::to_string(i);
        // The explicit std::string is needed: the comma and the literal are both plain character
        // pointers, which + cannot join. The whole list comes to about 1.6 MB.
        tags += (i ? "," : "") + std::string(R"({"name":"m)") + n + R"(","size":1})";
        blocks += (i ? "," : "") + std::string(R"({"text":"w)") + n + R"("})";
    }
    tags += "]}";
    blocks += "]";
    const std::string embedding = [] {
        std::string e = "[";
        for (int i = 0; i < kSmallObjects; ++i) e += i ? ",0.25" : "0.25";
        return e + "]";
    }();
    // Declared before the peer because the handler captures it by reference, and filled only
    // further down. The other strings the handler reads also stand ahead of the peer, so they
    // outlive it.
    std::string manifest;
    const std::string audio(400 * 1024, 'a');
    // One peer stands for Ollama, the cloud, the adapter and the update host at once. The filler
    // comes before the wanted text in some replies and after it in others, so a reader has to get
    // past it either way. A path not listed gets an empty 404.
    FakePeer peer{FakePeer::Handler([&](const RecordedRequest& r) {
        if (r.target == "/api/generate") return Reply::json(200, R"({"response":")" + said + R"(","context":)" + pad + "}");
        if (r.target == "/api/embeddings") return Reply::json(200, R"({"embedding":)" + embedding + "}");
        if (r.target == "/api/chat") return Reply::json(200, R"({"pad":)" + pad + R"(,"message":{"content":")" + said + R"("}})");
        if (r.target == "/api/tags") return Reply::json(200, tags);
        if (r.target == "/v1/chat/completions")
            return Reply::json(200, R"({"choices":[{"message":{"content":")" + said + R"("}}],"usage":)" + pad + "}");
        if (r.target == "/v1/embeddings") return Reply::json(200, R"({"data":[{"embedding":)" + embedding + R"(}]})");
        if (r.target == "/v1/audio/transcriptions")
            return Reply::json(200, R"({"segments":)" + pad + R"(,"transcript":")" + said + R"("})");
        if (r.target == "/v1/ocr") return Reply::json(200, R"({"blocks":)" + blocks + "}");
        if (r.target == "/v1/audio/speech") return Reply::text(200, audio, "audio/wav");
        if (r.target == "/latest.json") return Reply::json(200, manifest);
        return Reply::text(404, "");
    })};
    // Must be complete before the first request for /latest.json, since the handler sends whatever
    // the string holds at that moment.
    manifest = json{{"version", "9.0.0"}, {"notes", text_of(400 * 1024)}, {"pad", json::parse(pad)}}.dump();
    TestGateway gw({{"OLLAMA_HOST", peer.url()},
                    {"TERNIVALDO_CLOUD_BASE_URL", peer.url()},
                    {"TERNIVALDO_UPDATE_MANIFEST_URL", peer.url() + "/latest.json"}});

    // Sends one capability call, checks it and hands back its output, or an empty object when
    // there is none. The checks are EXPECT because ASSERT returns nothing and cannot stand in a
    // lambda with a result.
    auto invoke = [&](std::string capability, std::string mode, json input) {
        const auto res = gw.post("/v1/capabilities/invoke", json{{"capability", capability},
                                                                 {"executionMode", mode},
                                                                 {"cloudAuthorized", true},
                                                                 {"adapterEndpoint", peer.url()},
                                                                 {"input", input}}
                                                                .dump());
        EXPECT_EQ(res.status, 200) << capability;
        const auto answer = json::parse(res.body);
        EXPECT_EQ(answer["ok"], true) << capability << ": " << answer.value("errorMessage", "");
        return answer.value("output", json::object());
    };
    EXPECT_EQ(invoke("text.generate", "local-only", {{"prompt", "p"}})["text"], said);
    EXPECT_EQ(invoke("embedding.encode", "local-only", {{"text", "t"}})["embedding"].size(), std::size_t(kSmallObjects));
    EXPECT_EQ(invoke("text.generate", "cloud-only", {{"prompt", "p"}})["text"], said);
    EXPECT_EQ(invoke("embedding.encode", "cloud-only", {{"text", "t"}})["embedding"].size(), std::size_t(kSmallObjects));
    const json transcript = invoke("audio.transcribe", "local-only", {{"audioUrl", "u"}});
    EXPECT_EQ(transcript.value("text", ""), said);
    EXPECT_EQ(transcript.value("segments", json()).size(), std::size_t(kSmallObjects));
    const json page = invoke("document.ocr", "local-only", {{"imageUrl", "u"}});
    EXPECT_EQ(page.value("blocks", json()).size(), std::size_t(kSmallObjects));
    // The peer's reply carries blocks but no text of its own, so this text is put together from
    // the blocks, one a line and in their order.
    EXPECT_TRUE(page.value("text", "").starts_with("w0\nw1\nw2\n"));
    // The answer gives a byte count, 409,600 here; the default of 0 makes a missing count fail.
    EXPECT_EQ(invoke("audio.synthesize", "local-only", {{"text", "t"}}).value("bytes", 0u), audio.size());

    const auto chat = gw.post("/_core/models/chat", R"({"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(chat.status, 200) << chat.body;
    EXPECT_EQ(chat.json()["reply"], said);
    const auto status = gw.get("/_core/models/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json()["models"].size(), std::size_t(kSmallObjects));
    const auto check = gw.get("/_core/update-check");
    ASSERT_EQ(check.status, 200);
    // The failure message is cut to 300 bytes to keep a large body out of the log.
    EXPECT_EQ(check.json()["latest_version"], "9.0.0") << check.body.substr(0, 300);
}

}  // namespace
}  // namespace ternivaldo::gateway
