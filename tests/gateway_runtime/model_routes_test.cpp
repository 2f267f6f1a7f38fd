/*
 * Drives the model routes for status, pull and chat through a gateway whose OLLAMA_HOST points at
 * a scripted peer, and checks both the answer to the client and the request the peer recorded. The
 * status route answers 200 throughout and reports trouble in its fields, while pull and chat turn
 * an error status from Ollama into 502 and an unreachable or unreadable Ollama into 503. Where a
 * test reuses one peer, it sets the next reply before it sends the request. The reader of the tag
 * list is also called directly, to test its deadline.
 */
#include <gtest/gtest.h>

#include "core/gateway/routes_models.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakePeer;
using testing::Reply;
using testing::TestGateway;

std::string gone_url() {
    FakePeer closed;
    return closed.url();  // the port is free once the peer is gone: connections are refused
}

TEST(ModelRoutes, StatusAgainstOllama) {
    struct Case {
        std::string name;
        std::optional<Reply> reply;  // none: Ollama is not running
        // True for an answer with status 200 even when its list is unusable; a 500 or an oversized
        // head counts as not running.
        bool running;
        std::vector<std::string> models;
        bool recommended;
    };
    // In "last key counts" the second "models" replaces the first; its first object ends with
    // "name":1, which is no text, and its second with "name":"c", so only "c" remains. In "names
    // filtered" an object without a name, a numeric name and a bare string are passed over without
    // spoiling the list. "family prefix" counts qwen2:7b as recommended although the recommended
    // model is qwen3.5:4b. The cap is 16 MiB: one case sends 17 MiB of filler, the other only
    // declares 16,777,217 bytes.
    const Case cases[] = {
        {"not running", std::nullopt, false, {}, false},
        {"status 500", Reply::json(500, R"({"models":[{"name":"qwen3.5:4b"}]})"), false, {}, false},
        {"not JSON", Reply::text(200, "<html>"), true, {}, false},
        {"no models key", Reply::json(200, R"({"other":[]})"), true, {}, false},
        {"names filtered", Reply::json(200, R"({"models":[{"name":"llama3"},{"size":1},{"name":7},"x"]})"), true,
         {"llama3"}, false},
        {"family prefix", Reply::json(200, R"({"models":[{"name":"llama3"},{"name":"qwen2:7b"}]})"), true,
         {"llama3", "qwen2:7b"}, true},
        {"recommended", Reply::json(200, R"({"models":[{"name":"qwen3.5:4b"}]})"), true, {"qwen3.5:4b"}, true},
        {"last key counts", Reply::json(200, R"({"models":[{"name":"a"}],"models":[{"name":"b","name":1},{"name":2,"name":"c"}]})"),
         true, {"c"}, false},
        {"models not a list", Reply::json(200, R"({"models":[{"name":"a"}],"models":{}})"), true, {}, false},
        {"trailing text", Reply::json(200, R"({"models":[{"name":"a"}]} x)"), true, {}, false},
        {"a list beyond its cap", Reply::json(200, R"({"models":[{"name":"a"}],"pad":")" + std::string(17 << 20, 'p') + "\"}"),
         true, {}, false},
        {"a list one byte over its cap",
         Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string((16 << 20) + 1) + "\r\n\r\n{}",
                          Reply::Framing::close),
         true, {}, false},
        {"two lengths", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", Reply::Framing::close), true,
         {}, false},
        {"a head too large",
         Reply::raw_bytes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'h') + "\r\n\r\n{}", Reply::Framing::close),
         false, {}, false},
    };
    for (const auto& c : cases) {
        // A peer starts in every case, but "not running" points the gateway at a refused port
        // instead and leaves this one unused.
        FakePeer ollama(c.reply.value_or(Reply{}));
        const std::string url = c.reply ? ollama.url() : gone_url();
        TestGateway gw({{"OLLAMA_HOST", url.substr(std::string("http://").size()) + "/"}});
        const auto res = gw.get("/_core/models/status");
        ASSERT_EQ(res.status, 200) << c.name;
        // ordered_json keeps the keys as they stand in the body; plain json would sort them, and
        // the order check below would prove nothing.
        const ordered_json body = res.json();
        std::vector<std::string> keys;
        for (const auto& [key, value] : body.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "has_recommended", "models", "ok", "ollama_running",
                                                  "ollama_url", "recommended_model"}));
        EXPECT_EQ(body["ok"], true);
        EXPECT_EQ(body["ollama_running"], c.running) << c.name;
        EXPECT_EQ(body["models"], ordered_json(c.models)) << c.name;
        EXPECT_EQ(body["has_recommended"], c.recommended) << c.name;
        EXPECT_EQ(body["ollama_url"], url) << c.name;
        EXPECT_EQ(body["recommended_model"], "qwen3.5:4b");
        EXPECT_TRUE(body["hardware"].contains("recommended_models")) << c.name;
        // Without a reply the peer was never asked, and at(0) would throw.
        if (c.reply) {
            EXPECT_EQ(ollama.requests().at(0).target, "/api/tags");
        }
    }
}

// The bound of the status route covers reading the list, not only the exchange.
TEST(ModelRoutes, ReadingATagListStopsAtItsDeadline) {
    std::string tags = R"({"models":[)";
    for (int i = 0; i < 5000; ++i) tags += std::string(i ? "," : "") + R"({"name":"m)" + std::to_string(i) + R"("})";
    tags += "]}";
    // The same text is read twice: with a minute to spare all 5000 names come back in order, and
    // with a deadline already past there is no result at all, not a partial list.
    const auto names = collect_model_names(tags, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 5000u);
    EXPECT_EQ(names->back(), "m4999");
    EXPECT_FALSE(collect_model_names(tags, std::chrono::steady_clock::now() - 1ms));
}

TEST(ModelRoutes, Pull) {
    FakePeer ollama(Reply::json(200, R"({"status":"success"})"));
    TestGateway gw({{"OLLAMA_HOST", ollama.url()}});
    // The raw string leaves \t to the JSON parser, so the name arrives with spaces and a tab
    // around it. Both the answer and the request to Ollama must carry it trimmed.
    const auto pulled = gw.post("/_core/models/pull", R"({"model":"  qwen3.5:4b \t"})");
    ASSERT_EQ(pulled.status, 200);
    EXPECT_EQ(pulled.body, R"({"model":"qwen3.5:4b","ok":true,"status":"installed"})");
    ASSERT_EQ(ollama.requests().size(), 1u);
    EXPECT_EQ(ollama.requests()[0].target, "/api/pull");
    EXPECT_EQ(ollama.requests()[0].body, R"({"name":"qwen3.5:4b","stream":false})");

    // U+3000 is the ideographic space, so trimming covers more than ASCII blanks. A blank name is
    // a 400, while a body without the key is a 422.
    const auto blank = gw.post("/_core/models/pull", R"({"model":" \u3000 "})");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(blank.body, R"({"error":"model is required","ok":false})");
    EXPECT_EQ(gw.post("/_core/models/pull", R"({})").status, 422);
    // Still the one request of the first pull: neither refused body reached Ollama.
    EXPECT_EQ(ollama.requests().size(), 1u);

    ollama.set_reply(Reply::json(404, R"({"error":"not found"})"));
    const auto refused = gw.post("/_core/models/pull", R"({"model":"nope"})");
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.json()["error"], "ollama returned HTTP 404");
}

// Only an answer that ends in status "success" is an installed model.
TEST(ModelRoutes, APullThatDidNotSucceedIsNotInstalled) {
    struct Case {
        Reply reply;
        std::string_view detail;
    };
    // The last line of the reply decides. A "pulling" line followed by an "error" line reports
    // that error. A "success" line followed by 71,680 bytes without a line end fails on the long
    // last line, so the earlier success does not count. Valid JSON that is not an object, such as
    // ["success"], has no status either.
    const Case cases[] = {
        {Reply::text(200, "<html>ok</html>", "text/html"), ""},
        {Reply::json(200, ""), ""},
        {Reply::json(200, R"({"status":"pulling manifest"})"), R"(status is not "success")"},
        {Reply::json(200, R"(["success"])"), R"(status is not "success")"},
        {Reply::json(200, "{\"status\":\"pulling\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n"),
         "pull model manifest: file does not exist"},
        {Reply::json(200, "{\"status\":\"success\"}\n" + std::string(70 * 1024, 'x')), "the last line is too long"},
    };
    FakePeer ollama;
    TestGateway gw({{"OLLAMA_HOST", ollama.url()}});
    for (const auto& c : cases) {
        ollama.set_reply(c.reply);
        const auto pulled = gw.post("/_core/models/pull", R"({"model":"qwen3.5:4b"})");
        EXPECT_EQ(pulled.status, 503) << c.reply.body;
        const auto error = pulled.json()["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with("无法连接本机 Ollama 服务: unreadable reply: ")) << error;
        EXPECT_TRUE(error.ends_with(c.detail)) << error;
    }
    // The empty line after the last object is passed over, so "success" is still the line that
    // decides.
    ollama.set_reply(Reply::json(200, "{\"status\":\"pulling\"}\n{\"status\":\"success\"}\n\n"));
    EXPECT_EQ(gw.post("/_core/models/pull", R"({"model":"qwen3.5:4b"})").json()["status"], "installed");
}

TEST(ModelRoutes, APullWhoseAnswerHeadIsTooLargeSaysSo) {
    FakePeer ollama(Reply::raw_bytes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'h') + "\r\n\r\n{}",
                                     Reply::Framing::close));
    TestGateway gw({{"OLLAMA_HOST", ollama.url()}});
    const auto pulled = gw.post("/_core/models/pull", R"({"model":"qwen3.5:4b"})");
    EXPECT_EQ(pulled.status, 503);
    // An oversized head is reported by itself, without the "unreadable reply: " that the cases
    // above carry.
    EXPECT_EQ(pulled.json()["error"], "无法连接本机 Ollama 服务: answer head too large");
}

TEST(ModelRoutes, PullWaitsForASlowProgressStream) {
    std::string progress;
    // Each progress line is 35 bytes and the closing one 20, 300 in all. Pieces of 40 bytes
    // therefore cut through lines, and eight of them 30 ms apart keep the pull waiting for some
    // 200 ms. The closing line has no line end and must count all the same.
    for (int i = 0; i < 8; ++i) progress += R"({"status":"pulling","completed":)" + std::to_string(i) + "}\n";
    progress += R"({"status":"success"})";
    FakePeer ollama(Reply{.headers = {{"Content-Type", "application/x-ndjson"}},
                          .body = progress,
                          .framing = Reply::Framing::chunked,
                          .piece_size = 40,
                          .piece_delay = 30ms});
    TestGateway gw({{"OLLAMA_HOST", ollama.url()}});
    const auto pulled = gw.post("/_core/models/pull", R"({"model":"qwen3.5:4b"})");
    EXPECT_EQ(pulled.status, 200);
    EXPECT_EQ(pulled.json()["status"], "installed");

    // A stream that breaks off before its end is no finished pull.
    ollama.set_reply(Reply{.body = progress, .close_after = 50});
    // The break after 50 bytes falls inside the second 35-byte line, so no success line has
    // arrived.
    const auto broken = gw.post("/_core/models/pull", R"({"model":"qwen3.5:4b"})");
    EXPECT_EQ(broken.status, 503);
    EXPECT_TRUE(broken.json()["error"].get<std::string>().starts_with("无法连接本机 Ollama 服务: ")) << broken.body;
}

TEST(ModelRoutes, ChatWithAnUnreadableReplyIsAFailure) {
    const std::string whole = R"({"message":{"role":"assistant","content":"hello there"}})";
    struct Case {
        std::string name;
        Reply reply;
        std::string detail;  // what the error says after the route's prefix
    };
    // "cut short" ends the connection inside the body, while "truncated JSON" is a complete HTTP
    // answer whose text stops after its first 30 bytes, right behind "assistant", with both
    // objects still open. An error text from Ollama is added in brackets. The case over the cap
    // declares 16,777,217 bytes and sends none, so the refusal has to come from the declared
    // length alone.
    const Case cases[] = {
        {"cut short", Reply{.body = whole, .close_after = 20}, "unreadable reply: "},
        {"not JSON", Reply::text(200, "<html>busy</html>"), "unreadable reply: expected value"},
        {"truncated JSON", Reply::json(200, whole.substr(0, 30)), "unreadable reply: EOF while parsing"},
        {"no message", Reply::json(200, "{}"), "unreadable reply: no message text"},
        {"an error object", Reply::json(200, R"({"error":"model 'x' not found"})"),
         "unreadable reply: no message text (model 'x' not found)"},
        {"content not a text", Reply::json(200, R"({"message":{"content":5}})"), "unreadable reply: no message text"},
        {"message not an object", Reply::json(200, R"({"message":"x"})"), "unreadable reply: no message text"},
        {"not an object", Reply::json(200, "[]"), "unreadable reply: no message text"},
        {"one byte over the cap",
         Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string((16 << 20) + 1) + "\r\n\r\n",
                          Reply::Framing::close),
         "unreadable reply: response body exceeds 16777216 bytes"},
        {"two lengths", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", Reply::Framing::close),
         "unreadable reply: differing Content-Length values"},
        {"a head too large",
         Reply::raw_bytes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'h') + "\r\n\r\n{}", Reply::Framing::close),
         "answer head too large"},
    };
    for (const auto& c : cases) {
        FakePeer ollama(c.reply);
        TestGateway gw({{"OLLAMA_HOST", ollama.url()}});
        const auto res = gw.post("/_core/models/chat", R"({"messages":[{"role":"user","content":"hi"}]})");
        EXPECT_EQ(res.status, 503) << c.name << ": " << res.body;
        const auto error = res.json()["error"].get<std::string>();
        // Only the start is compared, so what follows the detail is left open.
        EXPECT_TRUE(error.starts_with("本地模型暂不可用: " + c.detail)) << c.name << ": " << error;
        EXPECT_EQ(res.json()["ok"], false) << c.name;
        // Exactly one request: a failed chat is not sent again.
        EXPECT_EQ(ollama.requests().size(), 1u) << c.name;
    }
}

TEST(ModelRoutes, OllamaDown) {
    TestGateway gw({{"OLLAMA_HOST", gone_url()}});
    const auto pull = gw.post("/_core/models/pull", R"({"model":"m"})");
    EXPECT_EQ(pull.status, 503);
    EXPECT_TRUE(pull.json()["error"].get<std::string>().starts_with("无法连接本机 Ollama 服务: ")) << pull.body;
    // An empty list of messages is a valid body, as the Chat test shows, so this 503 comes from
    // the refused connection and not from validation.
    const auto chat = gw.post("/_core/models/chat", R"({"messages":[]})");
    EXPECT_EQ(chat.status, 503);
    EXPECT_TRUE(chat.json()["error"].get<std::string>().starts_with("本地模型暂不可用: ")) << chat.body;
    EXPECT_EQ(chat.json()["ok"], false);
}

TEST(ModelRoutes, Chat) {
    FakePeer ollama(Reply::json(200, R"({"message":{"role":"assistant","content":"hello"}})"));
    TestGateway gw({{"OLLAMA_HOST", ollama.url()}});
    // Unlike pull, chat passes the model name on with its spaces. The message reaches Ollama
    // without the unknown "x", and "stream":false is added to ask for one whole reply.
    const auto res =
        gw.post("/_core/models/chat", R"({"model":" my-model ","messages":[{"role":"user","content":"hi","x":1}]})");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"model":" my-model ","ok":true,"reply":"hello"})");
    EXPECT_EQ(ollama.requests().back().target, "/api/chat");
    EXPECT_EQ(ollama.requests().back().body,
              R"({"messages":[{"content":"hi","role":"user"}],"model":" my-model ","stream":false})");

    // Each fragment brings its own trailing comma and goes in front of "messages". A missing,
    // null, empty or blank model leads to the default, in the answer as well as in the request to
    // Ollama.
    for (std::string model : {"", R"("model":null,)", R"("model":"",)", R"("model":"  ",)"}) {
        const auto chosen = gw.post("/_core/models/chat", "{" + model + R"("messages":[]})");
        EXPECT_EQ(chosen.json()["model"], "qwen3.5:4b") << model;
        EXPECT_EQ(json::parse(ollama.requests().back().body)["model"], "qwen3.5:4b") << model;
        EXPECT_EQ(json::parse(ollama.requests().back().body)["messages"], json::array()) << model;
    }

    // An empty text is still the model's answer.
    ollama.set_reply(Reply::json(200, R"({"message":{"role":"assistant","content":""}})"));
    EXPECT_EQ(gw.post("/_core/models/chat", R"({"messages":[]})").body, R"({"model":"qwen3.5:4b","ok":true,"reply":""})");

    ollama.set_reply(Reply::json(500, "{}"));
    const auto failed = gw.post("/_core/models/chat", R"({"messages":[]})");
    // The route answers 502, while the number in its text is the 500 that Ollama gave.
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, R"({"error":"本地模型返回 HTTP 500","ok":false})");
    // Refused for their shape: no messages, a message without content, and a model that is a
    // number, although null was accepted above.
    for (std::string_view refused : {R"({})", R"({"messages":[{"role":"user"}]})", R"({"messages":[],"model":1})"})
        EXPECT_EQ(gw.post("/_core/models/chat", refused).status, 422) << refused;
}

}  // namespace
}  // namespace ternivaldo::gateway
