// The loops never block, and the dev build proves it: there a blocking helper reached on a
// connection or accept loop ends the process, so driving every route once through a gateway
// whose connections live on loops shows that none of them blocks its loop.
#include <gtest/gtest.h>

#include "core/common/hash.hpp"
#include "core/common/sqlite.hpp"
#include "core/common/thread_role.hpp"
#include "core/gateway/connection_loops.hpp"
#include "core/platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <map>
#include <string>

namespace ternivaldo {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
namespace fs = std::filesystem;

std::string real_bundle(const testing::TempDir& tmp) {
    tmp.write("bundle-src/index.html", "<p>hot</p>");
    tmp.write("bundle-src/assets/app.js", "1");
    auto made = platform::run_capture(
        {.program = "tar", .args = {"-czf", (tmp / "bundle.tgz").string(), "-C", (tmp / "bundle-src").string(), "index.html", "assets"}},
        20s);
    EXPECT_TRUE(made && made->exit_code == 0);
    return testing::read_file(tmp / "bundle.tgz");
}

// One request per row of the route table, chosen so that the route goes as deep as it can:
// a real manifest, bundle and installer from the update host, a local model server that
// answers, a file database and a request log.
struct RouteRequest {
    std::string body;
    testing::HeaderList headers{};
};

TEST(LoopCheck, EveryRouteIsServedWithoutBlockingItsLoop) {
    testing::TempDir tmp;
    const std::string bundle = real_bundle(tmp);
    const std::string installer(200 * 1024, 'i');
    std::string manifest;
    testing::FakePeer host{testing::FakePeer::Handler([&](const RecordedRequest& r) {
        if (r.target.starts_with("/latest.json")) return Reply::json(200, manifest);
        if (r.target == "/bundle.tgz") return Reply{.body = bundle};
        if (r.target == "/setup.exe") return Reply{.body = installer};
        if (r.target.starts_with("/api/tags")) return Reply::json(200, R"({"models":[]})");
        if (r.target == "/api/pull") return Reply::json(200, R"({"status":"success"})");
        return Reply::json(200, R"({"message":{"role":"assistant","content":"hi"},"response":"hi","done":true})");
    })};
    manifest = nlohmann::ordered_json{{"version", "0.3.18"},
                                      {"windows", {{"url", host.url() + "/setup.exe"}, {"version", "0.3.18"}}},
                                      {"webBundle",
                                       {{"version", "0.3.17-web.1"},
                                        {"url", host.url() + "/bundle.tgz"},
                                        {"sha256", common::sha256_hex(bundle)}}}}
                   .dump();
    tmp.write("web/index.html", "<p>site</p>");

    gateway::ConnectionLoops loops(2);
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    options.accept_loop = &loops.accept_context();
    testing::TestGateway gw({{"TERNIVALDO_KNOWLEDGE_DB", (tmp / "k.sqlite").string()},
                             {"TERNIVALDO_UPDATE_MANIFEST_URL", host.url() + "/latest.json"},
                             {"TERNIVALDO_UPDATE_DOWNLOAD_DIR", (tmp / "downloads" / "deep").string()},
                             {"TERNIVALDO_WEB_HOTFIX_DIR", (tmp / "hotfix").string()},
                             {"TERNIVALDO_STATIC_WEB_DIR", (tmp / "web").string()},
                             {"TERNIVALDO_REQUEST_LOG", (tmp / "requests.log").string()},
                             {"OLLAMA_HOST", host.url()}},
                            std::move(options));

    const std::string invoke = R"({"capability":"chat","executionMode":"local-only","input":{"prompt":"hi"}})";
    const std::map<std::string, RouteRequest, std::less<>> requests = {
        {"GET /_core/health", {}},
        {"GET /_core/status", {}},
        {"GET /_core/update-check", {}},
        {"GET /_core/update-status", {}},
        {"POST /_core/update-download",
         {R"({"url":")" + host.url() + R"(/setup.exe","expected_sha256":")" + common::sha256_hex(installer) + R"("})"}},
        {"POST /_core/update-install", {R"({"dry_run":true})"}},
        {"GET /_core/web-hotfix/status", {}},
        {"POST /_core/web-hotfix/apply", {}},
        {"GET /_core/mode", {}},
        {"POST /_core/mode", {R"({"mode":"local-only"})"}},
        {"GET /_core/models/status", {}},
        {"POST /_core/models/pull", {R"({"model":"qwen3.5:4b"})"}},
        {"POST /_core/models/chat", {R"({"model":"qwen3.5:4b","messages":[{"role":"user","content":"hi"}]})"}},
        {"GET /v1/capabilities/catalog", {}},
        {"POST /v1/capabilities/invoke", {invoke}},
        {"POST /v1/knowledge/ingest",
         {R"({"id":"a","sourceId":"s","modality":"note","content":"red apple","vector":[1,0]})"}},
        {"POST /v1/knowledge/search", {R"({"queryText":"apple","queryVector":[1,0]})"}},
        {"GET /v1/knowledge/stats", {}},
        {"POST /v1/benchmark/record",
         {R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":16,"ttftMs":1,"tokensPerSec":2,"peakMemoryMb":3})"}},
        {"GET /v1/benchmark/summary", {}},
        {"GET /v1/runtime/memory", {}},
        {"POST /v1/runtime/unload", {R"({"model_id":null})"}},
        {"GET /v1/runtime/adapters", {}},
        {"GET /v1/mcp/tools", {}},
        {"POST /v1/mcp/invoke", {R"({"toolName":"tn_local_knowledge_search","arguments":{"query":"apple"}})"}},
        {"POST /v1/runtime/execute", {invoke}},
        {"GET /v1/runtime/policy", {}},
        {"GET /v1/canvas/templates?orgId=o1", {{}, {{"Authorization", "Bearer tok"}}}},
    };

    for (const auto& row : gateway::route_table()) {
        const std::string method = row.method == gateway::Method::get ? "GET" : "POST";
        const std::string key = method + " " + std::string(row.path);
        auto found = requests.lower_bound(key);
        ASSERT_TRUE(found != requests.end() && found->first.starts_with(key)) << "no request for " << key;
        const std::string target = found->first.substr(method.size() + 1);
        SCOPED_TRACE(found->first);
        const auto& request = found->second;
        auto answer = request.body.empty() && method == "GET"
                          ? gw.get(target, request.headers)
                          : gw.post(target, request.body, "application/json", request.headers);
        EXPECT_NE(answer.status, 0u);
        EXPECT_LT(answer.status, 500u) << answer.body;
        if (row.path == "/_core/update-download") {
            ASSERT_TRUE(testing::eventually(
                [&] { return gw.get("/_core/update-status").json()["status"] == "ready"; }, 10s));
        }
        if (row.path == "/_core/web-hotfix/apply") {
            EXPECT_EQ(answer.json()["reason"], "updated") << answer.body;
            // The second apply finds the bundle in place: the already-synced road.
            EXPECT_EQ(gw.post(target, "", "application/json").json()["reason"], "already_synced");
        }
    }
    // The static files and the fallback, then the log's lines once the gateway has stopped.
    EXPECT_EQ(gw.get("/").status, 200u);
    EXPECT_EQ(gw.get("/index.html").status, 200u);
    EXPECT_TRUE(gw.shutdown(5s));
    EXPECT_NE(testing::read_file(tmp / "requests.log").find("GET /index.html 200 -"), std::string::npos);
}

// A route that opens a database on its loop: the mistake the check is there to catch.
boost::asio::awaitable<gateway::Response> open_database_on_the_loop(gateway::GatewayState&, gateway::Request) {
    auto db = sqlite::Connection::open(":memory:");
    co_return gateway::plain_response(boost::beast::http::status::ok, db ? "opened" : "failed");
}

TEST(LoopCheckDeathTest, ABlockingCallOnALoopEndsTheProcessNamingTheCallAndTheThread) {
#ifndef TERNIVALDO_BLOCKING_CHECK
    GTEST_SKIP() << "the check is compiled only into the dev build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static constexpr gateway::RouteRow kRoutes[] = {
        {"/open", gateway::Method::get, gateway::BodyRule::none, &open_database_on_the_loop}};
    EXPECT_DEATH(
        {
            gateway::ConnectionLoops loops(1);
            gateway::StartOptions options;
            options.connection_loops = loops.contexts();
            options.routes = kRoutes;
            testing::TestGateway gw({}, std::move(options));
            gw.get("/open");
        },
        "blocking call `sqlite open` on a connection loop thread \\(gateway-loop\\)");
    // The same call elsewhere is allowed: the pool's threads and any other thread.
    auto db = sqlite::Connection::open(":memory:");
    EXPECT_TRUE(db.has_value());
}

}  // namespace
}  // namespace ternivaldo
