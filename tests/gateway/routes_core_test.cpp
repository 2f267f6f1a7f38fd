// Health and service-mode routes through the real route table.
#include "core/gateway/gateway.hpp"
#include "core/gateway/routes_core.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::gateway {
namespace {

using testing::TestGateway;

// These are pieces of an answer without braces, with keys in the order the gateway writes them,
// because the tests compare bodies as text.
constexpr std::string_view kCn = R"("cloud_origin":"https://cn.ternivaldo.example","cloud_region":"cn")";
constexpr std::string_view kUs = R"("cloud_origin":"https://us.ternivaldo.example","cloud_region":"us")";

// Builds the whole body a POST to the mode route should return, so an extra field or another key
// order fails the comparison. The GET answer also lists the regions and is written out in its own
// test.
std::string mode_answer(std::string_view region, std::string_view mode) {
    return "{" + std::string(region) + R"(,"mode":")" + std::string(mode) + R"(","ok":true})";
}

TEST(CoreRoutes, HealthIsAFixedSelfDescription) {
    // No web upstream and no static folder: whatever is not a route gets the fallback's 503.
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", ""}});
    auto res = gw.get("/_core/health");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    // The address comes from the running gateway because its port is not fixed here; all else in
    // the body is constant.
    EXPECT_EQ(res.body, R"({"engine":"ternivaldo-core","gateway_url":")" + gw.url() +
                            R"(","ok":true,"supports_browser":true,"supports_desktop":true,)"
                            R"("supports_websocket_proxy":true,"version":"0.3.17"})");
    auto head = gw.request("HEAD", "/_core/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // A HEAD answer has no body but must still declare the length that GET would send.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(res.body.size()));
    EXPECT_EQ(gw.request("PUT", "/_core/health").header("Allow"), "GET, HEAD");
    // One "/" more or upper-case letters name another path: the fallback's.
    EXPECT_EQ(gw.get("/_core/health/").status, 503);
    EXPECT_EQ(gw.get("/_CORE/health").status, 503);
    // The query takes no part in choosing the route, so this is the same path as the plain one.
    EXPECT_EQ(gw.get("/_core/health?verbose=1").status, 200);
    // A known path with a wrong method names the methods it has, and HEAD is listed wherever GET
    // is.
    EXPECT_EQ(gw.request("DELETE", "/_core/mode").header("Allow"), "GET, HEAD, POST");
}

TEST(CoreRoutes, ModeStartsInTheCnRegion) {
    TestGateway gw;
    EXPECT_EQ(gw.get("/_core/mode").body,
              "{" + std::string(kCn) +
                  R"(,"mode":"cloud-online","ok":true,"regions":{"cn":"https://cn.ternivaldo.example","us":"https://us.ternivaldo.example"}})");
}

TEST(CoreRoutes, ModeChangesAcceptOnlyExactValues) {
    TestGateway gw;
    struct Step {
        std::string body;
        std::string answer;
    };
    // The steps run in order on one gateway, so each answer shows the state left by all the steps
    // before it. An unknown value is ignored, not refused: "guest-offline " with its trailing
    // space changes nothing and still gets 200. Fields are judged separately, so the unknown
    // region "eu" leaves "us" in place while the mode beside it is taken. Null counts as absent.
    const Step kSteps[] = {
        {R"({"mode":"Cloud-Online"})", mode_answer(kCn, "cloud-online")},
        {R"({"mode":"guest-offline "})", mode_answer(kCn, "cloud-online")},
        {R"({"cloud_region":"us"})", mode_answer(kUs, "cloud-online")},
        {R"({"mode":"guest-offline","cloud_region":"eu"})", mode_answer(kUs, "guest-offline")},
        {R"({"mode":null,"cloud_region":null,"other":[1,2]})", mode_answer(kUs, "guest-offline")},
        {R"({"mode":"cloud-offline","cloud_region":"cn"})", mode_answer(kCn, "cloud-offline")},
        {"{}", mode_answer(kCn, "cloud-offline")},
    };
    for (const auto& step : kSteps) {
        auto res = gw.post("/_core/mode", step.body);
        EXPECT_EQ(res.status, 200) << step.body;
        EXPECT_EQ(res.body, step.answer) << step.body;
    }
    // Refused bodies leave the state alone.
    EXPECT_EQ(gw.post("/_core/mode", R"({"mode":1})").status, 422);
    // A repeated key is refused even though both values agree.
    EXPECT_EQ(gw.post("/_core/mode", R"({"mode":"guest-offline","mode":"guest-offline"})").status, 422);
    // Text after the object makes the body malformed JSON, hence 400; the 422 cases parse but have
    // the wrong shape.
    EXPECT_EQ(gw.post("/_core/mode", R"({"mode":"guest-offline"} {})").status, 400);
    EXPECT_EQ(gw.post("/_core/mode", R"({"mode":"guest-offline"})", "text/plain").status, 415);
    EXPECT_EQ(gw.post("/_core/mode", R"({"mode":"guest-offline"})", "application/json",
                      {{"Origin", "https://evil.example"}})
                  .status,
              403);
    // The last step left cloud-offline and the refused bodies with a usable mode asked for
    // guest-offline, so a change that slipped through would show here.
    EXPECT_EQ(gw.get("/_core/mode").json()["mode"], "cloud-offline");
    // An allowed page origin may change it.
    EXPECT_EQ(gw.post("/_core/mode", R"({"mode":"guest-offline"})", "application/json",
                      {{"Origin", "ternivaldo://localhost"}})
                  .json()["mode"],
              "guest-offline");
}

TEST(CoreRoutes, ModeIsFreshOnEveryStart) {
    {
        // The inner scope stops this gateway before the next one starts, and neither the mode nor
        // the region set in it carries over.
        TestGateway first;
        first.post("/_core/mode", R"({"mode":"guest-offline","cloud_region":"us"})");
    }
    TestGateway second;
    EXPECT_EQ(second.get("/_core/mode").json()["mode"], "cloud-online");
    EXPECT_EQ(second.get("/_core/mode").json()["cloud_region"], "cn");
}

TEST(GatewayStart, SecondStartOnTheSamePortFails) {
    TestGateway gw;
    // The first gateway is still listening, so asking for its port must fail at the bind.
    auto again = TestGateway::try_start({{"TERNIVALDO_CORE_PORT", std::to_string(gw.port())}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Address already in use");
    // The first gateway is untouched.
    EXPECT_EQ(gw.get("/_core/health").status, 200);
}

TEST(GatewayStart, KnowledgeFailureFailsClosedAndFreesThePort) {
    testing::TempDir dir;
    // A regular file used as a folder makes the creation of the path below it fail for every user,
    // root included, which a permission setting would not.
    const auto blocker = dir.write("file", "not a folder");
    std::uint16_t port = 0;
    {
        // Started just to learn a usable port, then stopped to free it. The test needs a known
        // number so that its last start can show the port was released.
        TestGateway probe;
        port = probe.port();
    }
    const std::string bad_db = (blocker / "sub" / "knowledge.sqlite").string();
    auto failed = TestGateway::try_start({{"TERNIVALDO_CORE_PORT", std::to_string(port)}, {"TERNIVALDO_KNOWLEDGE_DB", bad_db}});
    ASSERT_FALSE(failed);
    // Only the start is compared, since the rest of the message follows from the temporary path
    // and the system.
    EXPECT_TRUE(failed.error().starts_with(
        "failed to initialize persistent local SQLite knowledge store (fail-closed, no silent in-memory fallback): "
        "create db dir failed for "))
        << failed.error();
    // The listener bound before the failure was released with everything else.
    EXPECT_TRUE(TestGateway::try_start({{"TERNIVALDO_CORE_PORT", std::to_string(port)}}));
}

TEST(GatewayStart, KnowledgeDatabaseFile) {
    testing::TempDir dir;
    const auto db = dir / "data" / "knowledge.sqlite";
    // The spaces around the path are trimmed and the absent data folder is created, or the file
    // would not be found at the plain path below.
    ASSERT_TRUE(TestGateway::try_start({{"TERNIVALDO_KNOWLEDGE_DB", " " + db.string() + " "}}));
    EXPECT_TRUE(std::filesystem::exists(db));
    // A blank setting means the default path, here under TERNIVALDO_DATA_DIR.
    testing::EnvMap env{{"TERNIVALDO_KNOWLEDGE_DB", " "}, {"TERNIVALDO_DATA_DIR", (dir / "default").string()}};
    TestGateway gw(env);
    EXPECT_TRUE(std::filesystem::exists(dir / "default" / "knowledge.sqlite"));
}

TEST(GatewayStart, HostForms) {
    // Names under .invalid are reserved and do not resolve. Resolvers word the error differently,
    // so the test asks just for some text.
    EXPECT_EQ(TestGateway::try_start({{"TERNIVALDO_CORE_HOST", "no such host.invalid"}}).error().empty(), false);
    EXPECT_TRUE(TestGateway::try_start({{"TERNIVALDO_CORE_HOST", "localhost"}}));
    // A machine without IPv6 cannot bind this address. On Linux the absence of that proc file
    // tells so, and the failure is then accepted.
    EXPECT_TRUE(TestGateway::try_start({{"TERNIVALDO_CORE_HOST", "[::1]"}}).has_value() ||
                !std::filesystem::exists("/proc/net/if_inet6"));
    // Not a local address: the bind itself fails with the system's text.
    EXPECT_EQ(TestGateway::try_start({{"TERNIVALDO_CORE_HOST", "192.0.2.1"}}).error(), "Cannot assign requested address");
    TestGateway named(testing::EnvMap{{"TERNIVALDO_CORE_HOST", "localhost"}});
    // Names resolve IPv4 first, so gateway_url reaches the listener.
    EXPECT_EQ(named.handle().local_addr().address().to_string(), "127.0.0.1");
    EXPECT_EQ(named.get("/_core/health").status, 200);
}

}  // namespace
}  // namespace ternivaldo::gateway
