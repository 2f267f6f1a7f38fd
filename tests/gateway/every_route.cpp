/*
 * Builds a small world on disk and on one fake peer, then walks the gateway's route table and
 * sends each row its prepared request. The constructor packs a web bundle, starts the peer that
 * plays both update host and model server, and only then writes the manifest and settings, since
 * both need the peer's url. The gateway under test is started by the caller from those settings,
 * so the EveryRoute object has to outlive the requests it answers. A new row in the route table
 * needs an entry in requests_, or the walk stops there.
 */
#include "tests/gateway/every_route.hpp"

#include "core/common/hash.hpp"
#include "core/gateway/router.hpp"
#include "core/platform/process.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ternivaldo::gateway {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;

// Packs two small files with the system's tar and returns the archive's bytes. The -C option makes
// the entries relative, so index.html and assets sit at the root of the archive. A failed tar is
// only an EXPECT, because ASSERT cannot be used in a function that returns a value.
std::string real_bundle(const testing::TempDir& tmp) {
    tmp.write("bundle-src/index.html", "<p>hot</p>");
    tmp.write("bundle-src/assets/app.js", "1");
    auto made = platform::run_capture(
        {.program = "tar", .args = {"-czf", (tmp / "bundle.tgz").string(), "-C", (tmp / "bundle-src").string(), "index.html", "assets"}},
        20s);
    EXPECT_TRUE(made && made->exit_code == 0);
    return testing::read_file(tmp / "bundle.tgz");
}

}  // namespace

// The handler keeps this and reads the members at request time. It can therefore be set up before
// manifest_ has its text, but nothing may ask for /latest.json until the constructor is done, and
// the object must stay at its address while host_ runs.
EveryRoute::EveryRoute(const testing::TempDir& tmp)
    : bundle_(real_bundle(tmp)), installer_(200 * 1024, 'i'),
      host_(testing::FakePeer::Handler([this](const RecordedRequest& r) {
          if (r.target.starts_with("/latest.json")) return Reply::json(200, manifest_);
          if (r.target == "/bundle.tgz") return Reply{.body = bundle_};
          if (r.target == "/setup.exe") return Reply{.body = installer_};
          if (r.target.starts_with("/api/tags")) return Reply::json(200, R"({"models":[]})");
          if (r.target == "/api/pull") return Reply::json(200, R"({"status":"success"})");
          // Any other target gets one answer that fits both of Ollama's shapes: message for
          // /api/chat and response for /api/generate.
          return Reply::json(200, R"({"message":{"role":"assistant","content":"hi"},"response":"hi","done":true})");
      })) {
    // The hash is taken from the bytes the peer will serve, as the archive is packed anew for each
    // object.
    manifest_ = nlohmann::ordered_json{{"version", "0.3.18"},
                                       {"windows", {{"url", host_.url() + "/setup.exe"}, {"version", "0.3.18"}}},
                                       {"webBundle",
                                        {{"version", "0.3.17-web.1"},
                                         {"url", host_.url() + "/bundle.tgz"},
                                         {"sha256", common::sha256_hex(bundle_)}}}}
                    .dump();
    tmp.write("web/index.html", "<p>site</p>");
    // The downloads/deep and hotfix folders are named here but not created, unlike web.
    settings_ = {{"TERNIVALDO_KNOWLEDGE_DB", (tmp / "k.sqlite").string()},
                 {"TERNIVALDO_UPDATE_MANIFEST_URL", host_.url() + "/latest.json"},
                 {"TERNIVALDO_UPDATE_DOWNLOAD_DIR", (tmp / "downloads" / "deep").string()},
                 {"TERNIVALDO_WEB_HOTFIX_DIR", (tmp / "hotfix").string()},
                 {"TERNIVALDO_STATIC_WEB_DIR", (tmp / "web").string()},
                 {"TERNIVALDO_REQUEST_LOG", (tmp / "requests.log").string()},
                 {"OLLAMA_HOST", host_.url()}};

    const std::string invoke = R"({"capability":"chat","executionMode":"local-only","input":{"prompt":"hi"}})";
    // Keys are the method, a space and the target, which may carry a query. The map sorts them,
    // but request_each sends them in the route table's order, not in this one.
    requests_ = {
        {"GET /_core/health", {}},
        {"GET /_core/status", {}},
        {"GET /_core/update-check", {}},
        {"GET /_core/update-status", {}},
        {"POST /_core/update-download",
         {R"({"url":")" + host_.url() + R"(/setup.exe","expected_sha256":")" + common::sha256_hex(installer_) + R"("})"}},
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
}

void EveryRoute::request_each(testing::GatewayAt& gw) const {
    for (const auto& row : route_table()) {
        const std::string method = row.method == Method::get ? "GET" : "POST";
        const std::string key = method + " " + std::string(row.path);
        // lower_bound lets a key with a query match its row: "GET /v1/canvas/templates" finds "GET
        // /v1/canvas/templates?orgId=o1". An exact key sorts before longer ones, so "GET
        // /_core/mode" finds itself and not "GET /_core/models/status".
        auto found = requests_.lower_bound(key);
        ASSERT_TRUE(found != requests_.end() && found->first.starts_with(key)) << "no request for " << key;
        const std::string target = found->first.substr(method.size() + 1);
        SCOPED_TRACE(found->first);
        const auto& request = found->second;
        // A POST without a body, such as the hot-fix apply, still goes out as application/json.
        auto answer = request.body.empty() && method == "GET"
                          ? gw.get(target, request.headers)
                          : gw.post(target, request.body, "application/json", request.headers);
        // Checked apart, because a status of 0 would pass the test for less than 500. Answers in
        // the 400s pass both.
        EXPECT_NE(answer.status, 0u);
        EXPECT_LT(answer.status, 500u) << answer.body;
        // The answer alone does not show that the file has arrived, so the status is polled for up
        // to 10 s before the walk goes on.
        if (row.path == "/_core/update-download") {
            ASSERT_TRUE(testing::eventually(
                [&] { return gw.get("/_core/update-status").json()["status"] == "ready"; }, 10s));
        }
        // "updated" needs a hot-fix folder without this bundle, so a second walk over the same
        // folder would fail here.
        if (row.path == "/_core/web-hotfix/apply") {
            EXPECT_EQ(answer.json()["reason"], "updated") << answer.body;
            // The second apply finds the bundle in place: the already-synced road.
            EXPECT_EQ(gw.post(target, "", "application/json").json()["reason"], "already_synced");
        }
    }
}

}  // namespace ternivaldo::gateway
