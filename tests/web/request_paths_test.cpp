/*
 * Checks, without starting a gateway, the functions that sort a request by its target and headers.
 * Most tests walk a table of inputs and expected results and print the input on a mismatch.
 * Targets are split into paths, paths are matched against the API and websocket tables, and
 * upgrade headers are picked out and reduced to what a websocket connection needs. The rows mostly
 * sit at the edges of each rule, so a changed rule should change rows here too.
 */
#include "core/gateway/request_paths.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::gateway {
namespace {

namespace http = boost::beast::http;

TEST(RequestPaths, PathAndTargetAsReceived) {
    struct Case {
        std::string_view target, path, path_and_query;
    };
    constexpr Case kCases[] = {
        {"/", "/", "/"},
        {"/socket.io/?EIO=4", "/socket.io/", "/socket.io/?EIO=4"},
        {"/api%2Fx?a=%20b", "/api%2Fx", "/api%2Fx?a=%20b"},
        {"/a/../b?", "/a/../b", "/a/../b?"},
        {"http://h:1/x/y?q=1", "/x/y", "/x/y?q=1"},
        {"http://h:1", "/", "/"},
        {"http://h?q", "/", "/?q"},
        {"h:443", "", "/"},
        {"", "", "/"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(request_path(c.target), c.path) << c.target;
        EXPECT_EQ(path_and_query(c.target), c.path_and_query) << c.target;
    }
}

TEST(RequestPaths, ApiAndWebsocketPathTables) {
    struct Case {
        std::string_view path;
        bool api, api_ws;
    };
    // Each path that is true for the API is also true for its websockets; the chat, agent-runs and
    // whiteboards rows are true for websockets alone. Some entries match exactly (/healthz), some
    // need the slash (/ws/), and some take both forms (/api, /api/x) but not /apix. The copilotkit
    // and quva exclusions are plain prefixes, so /api/copilotkitten is excluded too. An id between
    // slashes must be one non-empty segment.
    constexpr Case kCases[] = {
        {"/api", true, true},
        {"/api/x", true, true},
        {"/apix", false, false},
        {"/API/x", false, false},
        {"/api%2Fx", false, false},
        {"/v1", true, true},
        {"/v1/", true, true},
        {"/v1/projects", true, true},
        {"/ws", false, false},
        {"/ws/", true, true},
        {"/healthz", true, true},
        {"/healthz/x", false, false},
        {"/notifications", true, true},
        {"/notifications/x", true, true},
        {"/notificationsx", false, false},
        {"/socket.io/", true, true},
        {"/socket.io", false, false},
        {"/yjs", false, false},
        {"/yjs/doc", true, true},
        {"/messaging/", true, true},
        {"/recording/1", true, true},
        {"/api/copilotkit", false, false},
        {"/api/copilotkit/ws", false, false},
        {"/api/copilotkitten", false, false},
        {"/api/quva", false, false},
        {"/api/quvax", false, false},
        {"/_core/unknown", false, false},
        {"/chat/realtime-digital-human", false, true},
        {"/chat/asr-draft", false, true},
        {"/chat/asr-draft/", false, false},
        {"/agent-runs/42/events", false, true},
        {"/agent-runs//events", false, false},
        {"/agent-runs/a/b/events", false, false},
        {"/whiteboards/b1/sync", false, true},
        {"/whiteboards/b1/sync/", false, false},
        {"/whiteboards//sync", false, false},
        {"", false, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(is_api_path(c.path), c.api) << c.path;
        EXPECT_EQ(is_api_websocket_path(c.path), c.api_ws) << c.path;
    }
}

TEST(RequestPaths, WebsocketUpgradeUsesFirstVisibleValue) {
    struct Case {
        std::vector<std::string_view> values;
        bool upgrade;
    };
    // The whole first value must equal "websocket", ignoring case. A list such as "websocket, h2c"
    // therefore fails, while a second field after a matching first one changes nothing.
    const Case kCases[] = {
        {{"websocket"}, true},
        {{"WebSocket"}, true},
        {{"websocket, h2c"}, false},
        {{"h2c", "websocket"}, false},
        {{"websocket", "h2c"}, true},
        {{"websock\xc3\xa9t"}, false},
        {{}, false},
    };
    for (const auto& c : kCases) {
        http::fields f;
        // insert adds a field where set would replace it, so repeated values stay separate and in
        // order.
        for (auto v : c.values) f.insert(http::field::upgrade, v);
        EXPECT_EQ(is_websocket_upgrade(f), c.upgrade) << (c.values.empty() ? "none" : c.values[0]);
    }
}

TEST(RequestPaths, ForwardedHeadersKeepOnlyVisibleAsciiFirstValues) {
    http::fields f;
    f.insert("Sec-WebSocket-Protocol", "a, b");
    f.insert("Sec-WebSocket-Protocol", "c");
    f.insert("cookie", "sid=1\tx");
    f.insert("Authorization", "Bearer \xe2\x82\xac");
    const auto h = forwarded_ws_headers(f);
    EXPECT_EQ(h.sec_websocket_protocol, "a, b");
    // A tab inside a value is allowed, whereas one non-ASCII byte drops the whole field, as the
    // authorization check below shows.
    EXPECT_EQ(h.cookie, "sid=1\tx");
    EXPECT_EQ(h.authorization, std::nullopt);
    EXPECT_EQ(h.origin, std::nullopt);
}

TEST(RequestPaths, AcceptedSubprotocolIsFirstOfferTrimmed) {
    struct Case {
        std::optional<std::string> offer, accepted;
    };
    // Only the text before the first comma counts. For " , b" that is blank after trimming, so
    // nothing is accepted; the search does not move on to "b".
    const Case kCases[] = {
        {"a, b", "a"},
        {"  chat  ", "chat"},
        {" , b", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : kCases) {
        ForwardedWsHeaders h;
        h.sec_websocket_protocol = c.offer;
        EXPECT_EQ(accepted_subprotocol(h), c.accepted) << c.offer.value_or("<none>");
    }
}

TEST(RequestPaths, WebsocketUrls) {
    struct Case {
        std::string_view in, out;
    };
    constexpr Case kWs[] = {
        {"https://h/x", "wss://h/x"}, {"http://h", "ws://h"}, {"http://", "ws://"},
        {"ftp://h", "ftp://h"},       {"HTTPS://h", "HTTPS://h"}, {"", ""},
    };
    for (const auto& c : kWs) EXPECT_EQ(to_websocket_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ternivaldo::gateway
