// The workspace's whole road in a real browser: page from nginx as the web upstream, API and
// websocket from node as the API upstream, a 10 MiB download, all through the gateway.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/hash.hpp"
#include "core/platform/process.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/web/nginx_upstream.hpp"
#include "tests/web/ws_upstream.hpp"

namespace ternivaldo::testing {
namespace {

TEST(BrowserRoad, PageApiWebsocketAndDownloadThroughTheGateway) {
    TempDir dir;
    dir.write("app/index.html", "<!doctype html><title>workspace</title><h1>app</h1>");
    const auto big = pseudo_random_bytes(10 << 20, 7);
    dir.write("app/big.bin", big);
    NginxUpstream web(dir / "app");
    NodeWsUpstream api;
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", web.base_url()}, {"TERNIVALDO_API_UPSTREAM", api.base_url()}});

    auto run = platform::run_capture(
        {.program = "node",
         .args = {TERNIVALDO_SOURCE_DIR "/tests/web/browser_road.js", gw.url()},
         .env = {{"NODE_PATH", TERNIVALDO_SOURCE_DIR "/node_modules"}}},
        std::chrono::seconds(90));
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->out;
    const auto got = nlohmann::json::parse(run->out);
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["title"], "workspace");
    EXPECT_EQ(got["api"]["method"], "POST");
    EXPECT_EQ(got["api"]["url"], "/api/hello?x=1");
    EXPECT_EQ(got["api"]["body"], "hi there");
    EXPECT_EQ(got["text"], "hello ☃");
    EXPECT_EQ(got["binary"], nlohmann::json::array({0, 1, 2, 255}));
    EXPECT_EQ(got["size"], big.size());
    EXPECT_EQ(got["digest"], common::sha256_hex(big));
}

}  // namespace
}  // namespace ternivaldo::testing
