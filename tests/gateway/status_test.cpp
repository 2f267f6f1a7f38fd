// /_core/status against fake upstreams.
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::gateway {
namespace {

using testing::FakePeer;
using testing::Latch;
using testing::Reply;
using testing::TestGateway;

// The latch makes the order visible: neither peer answers before both have been asked, so probes
// made in turn could not both succeed.
TEST(Status, ProbesRunSideBySide) {
    Latch both(2);  // each peer answers only once both have been asked
    FakePeer api = FakePeer::answer_when(both, 200);
    FakePeer web = FakePeer::answer_when(both, 200);
    // The slash added to the API address must not survive: the status reports the address without
    // it, and the probe asks for "/healthz", not "//healthz".
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url() + "/"}, {"TERNIVALDO_WEB_UPSTREAM", web.url()}});
    // Probes made one after the other would leave the first unanswered until its time-out.
    auto res = gw.get("/_core/status");
    ASSERT_EQ(res.status, 200);
    const auto body = res.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    // Compared as a list, so the order of the keys is fixed as well as their names. A new key has
    // to be added here in its place.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "engine", "version", "gateway_url", "api_upstream", "api_reachable",
                                              "web_reachable", "boot_stage", "web_mode", "supports_desktop",
                                              "supports_browser", "supports_websocket_proxy", "update_manifest_url",
                                              "uptime_secs"}));
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["engine"], "ternivaldo-core");
    EXPECT_EQ(body["version"], "0.3.17");
    EXPECT_EQ(body["gateway_url"], gw.url());
    EXPECT_EQ(body["api_upstream"], api.url());
    EXPECT_EQ(body["boot_stage"], "ready");
    EXPECT_EQ(body["web_mode"], "upstream-proxy");
    EXPECT_EQ(body["update_manifest_url"], "https://updates.ternivaldo.example/ternivaldo/latest.json");
    EXPECT_TRUE(body["uptime_secs"].is_number_unsigned());
    // One request for each peer: the API is probed at its health path and the web upstream at its
    // root.
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].target, "/healthz");
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_EQ(web.requests()[0].target, "/");
}

TEST(Status, HangingUpstreamsAreBounded) {
    // Both peers take the connection but never answer, so only the probes' own time limit can
    // produce a status.
    FakePeer api(Reply{.never_answer = true});
    FakePeer web(Reply{.never_answer = true});
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}, {"TERNIVALDO_WEB_UPSTREAM", web.url()}});
    gw.bound = std::chrono::seconds(5);  // a hang, not the 800 ms probes, would run into this
    const auto body = gw.get("/_core/status").json();
    EXPECT_EQ(body["api_reachable"], false);
    EXPECT_EQ(body["web_reachable"], false);
    EXPECT_EQ(body["web_mode"], "upstream-proxy");
    // "waiting-services" means that neither side was reached. The web mode above follows from the
    // settings alone and stays the same.
    EXPECT_EQ(body["boot_stage"], "waiting-services");
    // The probes were given up, not left waiting behind the answer.
    EXPECT_TRUE(api.wait_for_closed_connections(1));
    EXPECT_TRUE(web.wait_for_closed_connections(1));
}

// The probe bound sits between a quick upstream and one that answers after seconds: margins
// of more than half a second on each side, so a loaded machine does not tip the outcome.
TEST(Status, ProbeBoundIsUnderASecond) {
    FakePeer quick(Reply{.status = 200, .head_delay = std::chrono::milliseconds(100)});
    FakePeer late(Reply{.status = 200, .head_delay = std::chrono::milliseconds(3000)});
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", quick.url()}, {"TERNIVALDO_WEB_UPSTREAM", late.url()}});
    gw.bound = std::chrono::seconds(10);
    const auto body = gw.get("/_core/status").json();
    EXPECT_EQ(body["api_reachable"], true);
    EXPECT_EQ(body["web_reachable"], false);
    EXPECT_EQ(body["boot_stage"], "starting");
    // The late peer was asked, so its `false` comes from the time limit and not from a probe that
    // was never made.
    EXPECT_EQ(late.requests().size(), 1u);
}

TEST(Status, ReachabilityFromTheAnswerHead) {
    struct Case {
        unsigned api_status, web_status;
        bool api, web;
        std::string_view stage;
    };
    // The two sides are judged differently. The API counts as reachable only with a 2xx, so 301
    // and 404 fail. For the web upstream a 302 or 404 is still a sign of life, and only the 5xx
    // rows fail. Both reachable gives "ready", one "starting", none "waiting-services".
    constexpr Case kCases[] = {
        {204, 404, true, true, "ready"},         {301, 200, false, true, "starting"},
        {404, 302, false, true, "starting"},     {200, 503, true, false, "starting"},
        {500, 500, false, false, "waiting-services"},
    };
    for (const auto& c : kCases) {
        FakePeer api(Reply::text(c.api_status, "x"));
        FakePeer web(Reply::text(c.web_status, "x"));
        TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}, {"TERNIVALDO_WEB_UPSTREAM", web.url()}});
        const auto body = gw.get("/_core/status").json();
        EXPECT_EQ(body["api_reachable"], c.api) << c.api_status;
        EXPECT_EQ(body["web_reachable"], c.web) << c.web_status;
        EXPECT_EQ(body["boot_stage"], c.stage) << c.api_status << "/" << c.web_status;
    }
}

TEST(Status, StaticFolderAndApiOnlyModes) {
    FakePeer api(Reply::text(204, ""));
    // A 503 counts as unreachable, so where web_reachable is true below, it cannot have come from
    // this peer.
    FakePeer web(Reply::text(503, ""));
    testing::TempDir dir;
    {
        // With a folder and an upstream both set, the folder wins: the web side counts as
        // reachable without a probe, and the upstream is never asked.
        TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()},
                        {"TERNIVALDO_WEB_UPSTREAM", web.url()},
                        {"TERNIVALDO_STATIC_WEB_DIR", dir.path().string()}});
        const auto body = gw.get("/_core/status").json();
        EXPECT_EQ(body["web_mode"], "static-spa");
        EXPECT_EQ(body["web_reachable"], true);
        EXPECT_EQ(body["boot_stage"], "ready");
        EXPECT_TRUE(web.requests().empty());
    }
    {
        // A configured folder that does not exist is passed over.
        TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()},
                        {"TERNIVALDO_WEB_UPSTREAM", " "},
                        {"TERNIVALDO_STATIC_WEB_DIR", (dir / "missing").string()}});
        const auto body = gw.get("/_core/status").json();
        EXPECT_EQ(body["web_mode"], "api-only");
        EXPECT_EQ(body["web_reachable"], false);
        // The API answers 204, yet the stage stays at "starting", because without a web side
        // web_reachable is false.
        EXPECT_EQ(body["boot_stage"], "starting");
    }
}

}  // namespace
}  // namespace ternivaldo::gateway
