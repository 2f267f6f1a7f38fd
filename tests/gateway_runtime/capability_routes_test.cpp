/*
 * Drives the gateway's capability, runtime and tool routes over HTTP and compares each JSON answer
 * with what fake model servers recorded. Peers start first, because their URLs go into the
 * environment map from which the gateway is built. An execution that fails or is refused still
 * answers 200 and carries an errorCode, so most checks read the body; 4xx statuses mark requests
 * that could not be read as such. Key lists are compared as vectors, so the order of the members
 * in the answer counts as well.
 */
#include <gtest/gtest.h>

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

// The three remote peers send this same text, so the answer cannot tell which of them was reached;
// the tests read the peers' request logs for that.
const std::string kRemoteReply = R"({"model":"remote-model","choices":[{"message":{"content":"from remote"}}]})";

// Takes ordered_json because plain json sorts its keys, which would hide the order in which the
// gateway wrote them.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// Where a case takes its endpoint or its key from. For the endpoint, `request` leaves the
// environment without one. For the key, `request` adds to the configured key, so such a row also
// tests which of the two wins.
enum class Source { none, config, request };
// The remote peer that must receive the single call of a case. `nothing` speaks of remote peers
// alone, as the local server may still have been asked.
enum class Reached { nothing, cloud, private_ai, named };

// The fakes every execution may reach: the local model server, the configured cloud and
// private endpoints, and an endpoint that a request names itself.
struct Peers {
    FakePeer ollama{Reply::json(200, R"({"response":"from local"})")};
    FakePeer cloud{Reply::json(200, kRemoteReply)};
    FakePeer private_ai{Reply::json(200, kRemoteReply)};
    FakePeer named{Reply::json(200, kRemoteReply)};

    // Sums over all remote peers, so a call that goes to the wrong one, or to a second one as
    // well, changes the count. The local server is left out and checked separately.
    std::size_t remote_calls() const {
        return cloud.requests().size() + private_ai.requests().size() + named.requests().size();
    }
};

// Walks a table of execution modes against authorization, endpoint source, key source and local
// health. A row states both the answer expected by the client and the traffic expected at the
// peers.
TEST(CapabilityInvoke, ModesAuthorizationEndpointsAndKeys) {
    struct Case {
        std::string mode;
        bool authorized;
        Source endpoint;
        Source key;
        // False makes the local server answer 500, which is what pushes hybrid-ai towards the
        // cloud.
        bool local_ok;
        Reached reached;
        std::optional<std::string> bearer;  // what the reached endpoint saw
        std::string_view code;              // empty: ok
        // Expected actualTarget. It is filled in for refused runs too: a cloud-only run without
        // authorization reports "cloud", while a hybrid-ai run whose fallback is refused reports
        // "local".
        std::string_view target;
    };
    // Rules held by the rows: authorization is checked before the endpoint, so cloud-only with
    // neither gives CLOUD_AUTHORIZATION_REQUIRED and not CLOUD_ENDPOINT_UNCONFIGURED. private-ai
    // runs without authorization. The configured key goes to configured endpoints, but an endpoint
    // named by the request sees no authorization header unless the request brings its own key.
    const Case cases[] = {
        {"local-only", true, Source::config, Source::config, true, Reached::nothing, {}, "", "local"},
        {"local-only", true, Source::config, Source::config, false, Reached::nothing, {}, "LOCAL_ONLY_CLOUD_BLOCKED",
         "local"},
        {"hybrid-ai", true, Source::config, Source::config, true, Reached::nothing, {}, "", "local"},
        {"hybrid-ai", false, Source::config, Source::config, false, Reached::nothing, {},
         "CLOUD_AUTHORIZATION_REQUIRED", "local"},
        {"hybrid-ai", true, Source::none, Source::config, false, Reached::nothing, {}, "CLOUD_ENDPOINT_UNCONFIGURED",
         "local"},
        {"hybrid-ai", true, Source::config, Source::config, false, Reached::cloud, "Bearer conf-key", "", "cloud"},
        {"hybrid-ai", true, Source::request, Source::config, false, Reached::named, std::nullopt, "", "cloud"},
        {"cloud-only", false, Source::config, Source::config, true, Reached::nothing, {},
         "CLOUD_AUTHORIZATION_REQUIRED", "cloud"},
        {"cloud-only", false, Source::none, Source::none, true, Reached::nothing, {}, "CLOUD_AUTHORIZATION_REQUIRED",
         "cloud"},
        {"cloud-only", true, Source::none, Source::config, true, Reached::nothing, {}, "CLOUD_ENDPOINT_UNCONFIGURED",
         "cloud"},
        {"cloud-only", true, Source::config, Source::config, true, Reached::cloud, "Bearer conf-key", "", "cloud"},
        {"cloud-only", true, Source::config, Source::request, true, Reached::cloud, "Bearer req-key", "", "cloud"},
        {"cloud-only", true, Source::config, Source::none, true, Reached::cloud, std::nullopt, "", "cloud"},
        {"cloud-only", true, Source::request, Source::config, true, Reached::named, std::nullopt, "", "cloud"},
        {"cloud-only", true, Source::request, Source::request, true, Reached::named, "Bearer req-key", "", "cloud"},
        {"private-ai", false, Source::config, Source::config, true, Reached::private_ai, "Bearer conf-key", "",
         "private"},
        {"private-ai", true, Source::request, Source::config, true, Reached::named, std::nullopt, "", "private"},
        {"private-ai", false, Source::config, Source::request, true, Reached::private_ai, "Bearer req-key", "",
         "private"},
        {"private-ai", true, Source::none, Source::config, true, Reached::nothing, {}, "CLOUD_ENDPOINT_UNCONFIGURED",
         "private"},
    };
    for (const auto& c : cases) {
        // Identifies the row in failure output, with the enums as numbers: "hybrid-ai authorized=1
        // endpoint=2 key=1 local_ok=0" is the row with a request endpoint and the configured key.
        const std::string name = c.mode + " authorized=" + std::to_string(c.authorized) +
                                 " endpoint=" + std::to_string(static_cast<int>(c.endpoint)) +
                                 " key=" + std::to_string(static_cast<int>(c.key)) +
                                 " local_ok=" + std::to_string(c.local_ok);
        // Fresh peers for each row, so that the request counts below start at zero.
        Peers peers;
        if (!c.local_ok) peers.ollama.set_reply(Reply::json(500, "{}"));
        testing::EnvMap env{{"OLLAMA_HOST", peers.ollama.url()}};
        if (c.endpoint == Source::config) {
            // The trailing slash and the leading space are deliberate. The target is compared with
            // exactly "/v1/chat/completions" further down, so the slash must not be doubled. Both
            // endpoints are set together, which leaves the choice between them to the mode.
            env["TERNIVALDO_CLOUD_BASE_URL"] = peers.cloud.url() + "/";
            env["TERNIVALDO_PRIVATE_AI_BASE_URL"] = " " + peers.private_ai.url();
        }
        // Also set when the request brings a key, so "Bearer req-key" shows that the request's key
        // takes precedence. The spaces must be gone by the time the peer sees "Bearer conf-key".
        if (c.key != Source::none) env["TERNIVALDO_CLOUD_API_KEY"] = " conf-key ";
        TestGateway gw(env);

        json body = {{"capability", "text.generate"},
                     {"executionMode", c.mode},
                     {"cloudAuthorized", c.authorized},
                     {"input", {{"prompt", "hi"}}}};
        if (c.endpoint == Source::request) body["cloudEndpoint"] = peers.named.url();
        if (c.key == Source::request) body["cloudApiKey"] = "req-key";
        const auto res = gw.post("/v1/capabilities/invoke", body.dump());
        ASSERT_EQ(res.status, 200) << name << ": " << res.body;
        const ordered_json answer = res.json();
        EXPECT_EQ(answer["ok"], c.code.empty()) << name << ": " << res.body;
        // A successful answer has no errorCode member; the default turns that absence into the
        // empty string used in the table.
        EXPECT_EQ(answer.value("errorCode", ""), c.code) << name;
        EXPECT_EQ(answer["provenance"]["actualTarget"], c.target) << name;
        EXPECT_EQ(answer["provenance"]["executionMode"], c.mode) << name;

        const FakePeer* reached = nullptr;
        switch (c.reached) {
            case Reached::nothing: break;
            case Reached::cloud: reached = &peers.cloud; break;
            case Reached::private_ai: reached = &peers.private_ai; break;
            case Reached::named: reached = &peers.named; break;
        }
        // Exactly one remote call, so a retry or a detour over another endpoint fails the row.
        EXPECT_EQ(peers.remote_calls(), reached ? 1u : 0u) << name;
        // Guards the index below. A wrong count has already been reported by the check above, and
        // the loop can go on to the next row.
        if (reached && reached->requests().size() == 1) {
            const auto request = reached->requests()[0];
            EXPECT_EQ(request.target, "/v1/chat/completions") << name;
            // A nullopt bearer demands that the header is absent, not merely empty.
            EXPECT_EQ(request.header("authorization"), c.bearer) << name;
            EXPECT_EQ(answer["output"]["text"], "from remote") << name;
        }
        // Only local-only and hybrid-ai try the local road.
        const bool tried_local = c.mode == "local-only" || c.mode == "hybrid-ai";
        // The count is one for hybrid-ai without authorization too: the local attempt comes first,
        // and authorization matters once it has failed.
        EXPECT_EQ(peers.ollama.requests().size(), tried_local ? 1u : 0u) << name;
    }
}

// A hybrid run that fails locally and succeeds in the cloud must report the time of both attempts,
// not just that of the one that answered.
TEST(CapabilityInvoke, HybridFallbackLatencyCoversBothRoads) {
    Peers peers;
    // The failed local attempt takes at least this long; the cloud answers at once.
    peers.ollama.set_reply(Reply{.status = 500, .body = "{}", .head_delay = 300ms});
    TestGateway gw({{"OLLAMA_HOST", peers.ollama.url()}, {"TERNIVALDO_CLOUD_BASE_URL", peers.cloud.url()}});
    // The mode comes in as securityMode here and as executionMode in the table test; both names
    // are read. The trace id is padded so that the header check below also proves the trimming.
    const auto res = gw.post("/v1/capabilities/invoke",
                             R"({"capability":"text.generate","securityMode":"hybrid-ai","cloudAuthorized":true,)"
                             R"("traceId":" tr-1 ","input":{"prompt":"p"}})");
    ASSERT_EQ(res.status, 200);
    const ordered_json answer = res.json();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["provenance"]["fallbackTriggered"], true);
    EXPECT_EQ(answer["provenance"]["actualTarget"], "cloud");
    EXPECT_EQ(answer["provenance"]["modelId"], "remote-model");
    EXPECT_FALSE(answer.contains("memory"));
    // The local delay of 300 ms is the lower bound; counting the cloud call alone would give a few
    // milliseconds.
    EXPECT_GE(answer["latencyMs"].get<std::uint64_t>(), 300u);
    ASSERT_EQ(peers.cloud.requests().size(), 1u);
    EXPECT_EQ(peers.cloud.requests()[0].header("x-trace-id"), "tr-1");
    // No key is configured or sent, so the cloud call must go out without the header.
    EXPECT_EQ(peers.cloud.requests()[0].header("authorization"), std::nullopt);
}

// Pins the members of failed, invalid and successful answers, and that both paths give the same
// shape for the first two.
TEST(CapabilityInvoke, AnswerShapeAndBothPaths) {
    Peers peers;
    peers.ollama.set_reply(Reply::json(503, "{}"));
    TestGateway gw({{"OLLAMA_HOST", peers.ollama.url()}});
    for (std::string path : {"/v1/capabilities/invoke", "/v1/runtime/execute"}) {
        // Names neither a mode nor an authorization. The local 503 then surfaces as
        // LOCAL_BACKEND_ERROR, unlike the authorized local-only row of the table test, which gives
        // LOCAL_ONLY_CLOUD_BLOCKED.
        const auto failed = gw.post(path, R"({"capability":"text.generate"})");
        ASSERT_EQ(failed.status, 200) << path;
        EXPECT_EQ(failed.header("content-type"), "application/json");
        EXPECT_EQ(keys(failed.json()), (std::vector<std::string>{"capability", "errorCode", "errorMessage",
                                                                  "latencyMs", "memory", "ok", "provenance"}))
            << path;
        EXPECT_EQ(failed.json()["errorCode"], "LOCAL_BACKEND_ERROR") << path;
        EXPECT_EQ(keys(failed.json()["provenance"]),
                  (std::vector<std::string>{"actualTarget", "backend", "cloudAuthorized", "executionMode",
                                            "fallbackTriggered", "modelId", "modelVersion", "simulated",
                                            "timestamp"}));

        // security_mode is a third accepted spelling. An unsupported value is still a 200 answer,
        // and its message says executionMode whichever spelling was used.
        const auto invalid = gw.post(path, R"({"capability":"text.generate","security_mode":"local"})");
        ASSERT_EQ(invalid.status, 200) << path;
        // Searches the raw text, so a nested provenance would be found as well.
        EXPECT_EQ(invalid.body.find("provenance"), std::string::npos);
        EXPECT_EQ(invalid.json()["errorMessage"], "Unsupported executionMode: local");
    }
    peers.ollama.set_reply(Reply::json(200, R"({"response":"x"})"));
    // The body may also be an array with the fields by position: capability, mode, authorization,
    // then six more that may be null. All nine must be present; the next test has an array of
    // eight refused.
    const auto ok = gw.post("/v1/runtime/execute", R"(["text.generate","local-only",false,null,null,null,null,null,null])");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(keys(ok.json()), (std::vector<std::string>{"capability", "latencyMs", "memory", "ok", "output", "provenance"}));
}

// Bodies that fail while being read get a 4xx status instead of a 200 with an errorCode, and the
// local server sees no traffic from them.
TEST(CapabilityInvoke, UnreadableBodiesNeverReachTheRuntime) {
    Peers peers;
    TestGateway gw({{"OLLAMA_HOST", peers.ollama.url()}});
    struct Case {
        std::string_view body;
        std::string_view content_type;
        unsigned status;
    };
    // The first row gives the mode under two names, which is refused although the values agree.
    // Null is no substitute for a boolean, and capability is required. Broken JSON gives 400,
    // well-formed JSON of the wrong shape 422, and a foreign content type 415.
    const Case cases[] = {
        {R"({"capability":"c","securityMode":"local-only","executionMode":"local-only"})", "application/json", 422},
        {R"({"capability":"c","cloudAuthorized":null})", "application/json", 422},
        {R"({"executionMode":"local-only"})", "application/json", 422},
        {R"(["c","local-only",false,null,null,null,null,null])", "application/json", 422},
        {R"({"capability":"c")", "application/json", 400},
        {R"({"capability":"c"})", "text/plain", 415},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gw.post("/v1/capabilities/invoke", c.body, c.content_type).status, c.status) << c.body;
    // The gateway and its peer are shared by all rows, so one look after the loop covers them
    // together.
    EXPECT_TRUE(peers.ollama.requests().empty());
}

TEST(RuntimeRoutes, CatalogPolicyAdaptersAndTools) {
    // A real key beside a base URL that holds nothing but spaces and a slash: the policy must
    // report the key as configured and the endpoint as not.
    TestGateway gw({{"TERNIVALDO_CLOUD_API_KEY", "k"}, {"TERNIVALDO_CLOUD_BASE_URL", " / "}});
    const auto catalog = gw.get("/v1/capabilities/catalog");
    ASSERT_EQ(catalog.status, 200);
    EXPECT_EQ(keys(catalog.json()), (std::vector<std::string>{"catalog", "hardware", "ok"}));
    EXPECT_EQ(keys(catalog.json()["catalog"]), (std::vector<std::string>{"models", "schemaVersion", "storageEngine"}));
    EXPECT_EQ(keys(catalog.json()["hardware"]),
              (std::vector<std::string>{"arch", "chip", "os", "preferredAccelerator", "ramGb", "tier"}));

    const auto policy = gw.get("/v1/runtime/policy").json();
    EXPECT_EQ(keys(policy), (std::vector<std::string>{"cloudApiKeyConfigured", "cloudEndpointConfigured", "defaultMode",
                                                       "hardware", "hardwareTier", "ok",
                                                       "privateAiEndpointConfigured", "supportedModes"}));
    EXPECT_EQ(policy["cloudApiKeyConfigured"], true);
    EXPECT_EQ(policy["cloudEndpointConfigured"], false);  // slashes only count as absent
    EXPECT_EQ(policy["privateAiEndpointConfigured"], false);
    EXPECT_EQ(policy["defaultMode"], "local-only");
    // The tier depends on the machine running the test, so its two places in the answer are
    // compared with each other and not with a constant.
    EXPECT_EQ(policy["hardwareTier"], policy["hardware"]["tier"]);
    EXPECT_EQ(policy["supportedModes"], ordered_json({"local-only", "hybrid-ai", "private-ai", "cloud-only"}));

    const auto adapters = gw.get("/v1/runtime/adapters").json();
    EXPECT_EQ(keys(adapters), (std::vector<std::string>{"adapters", "localVectorEngine", "ok", "storageScheme"}));
    EXPECT_EQ(adapters["storageScheme"], "B");
    EXPECT_EQ(adapters["localVectorEngine"], "lancedb-columnar-compat");
    EXPECT_FALSE(adapters["adapters"].empty());

    const auto tools = gw.get("/v1/mcp/tools").json();
    EXPECT_EQ(keys(tools), (std::vector<std::string>{"egressScope", "ok", "tools"}));
    // ASSERT, because the lines below index into the array, and reading past the end of a const
    // json array is undefined.
    ASSERT_EQ(tools["tools"].size(), 3u);
    EXPECT_EQ(tools["tools"][2]["name"], "tn_local_board_read");
    EXPECT_EQ(keys(tools["tools"][0]),
              (std::vector<std::string>{"description", "egressScope", "inputSchema", "name", "requiredCapability"}));
}

TEST(RuntimeRoutes, MemoryAndUnload) {
    FakePeer ollama(Reply::json(200, R"({"response":"x"})"));
    TestGateway gw({{"OLLAMA_HOST", ollama.url()}});
    // The memory route answers in this order, whereas the same record nested in the unload answer
    // further down comes with its keys sorted.
    const std::vector<std::string> record_order = {"ok", "tier", "budgetMb", "allocatedMb", "availableMb",
                                                   "loadedModels"};
    EXPECT_EQ(keys(gw.get("/v1/runtime/memory").json()), record_order);

    // Makes a model resident by running a capability. ASSERT_EQ returns from the lambda alone, so
    // the test carries on after a failure here.
    auto load = [&] {
        ASSERT_EQ(gw.post("/v1/capabilities/invoke", R"({"capability":"text.generate"})").json()["ok"], true);
    };
    load();
    const auto memory = gw.get("/v1/runtime/memory").json();
    ASSERT_EQ(memory["loadedModels"].size(), 1u);
    EXPECT_EQ(keys(memory["loadedModels"][0]),
              (std::vector<std::string>{"modelId", "memoryMb", "loadPolicy", "lastUsedAt"}));
    // Taken from the answer, so the test does not depend on which model the gateway picks.
    const std::string resident = memory["loadedModels"][0]["modelId"];

    struct Case {
        std::string body;
        bool unloads;
    };
    // An empty string is an id that matches nothing, so nothing is unloaded. A missing or null id
    // means everything, and "[null]" is the same request in array form.
    const Case cases[] = {
        {R"({"model_id":"not-resident"})", false},
        {R"({"model_id":""})", false},
        {R"({"model_id":")" + resident + R"("})", true},
        {R"({})", true},
        {R"({"model_id":null})", true},
        {R"({"modelId":"not-resident"})", true},  // an unknown key: no id, so everything goes
        {"[null]", true},
    };
    for (const auto& c : cases) {
        // The row before may have emptied the memory. If the model is still resident, loading it
        // again must not add a second entry, since the rows that unload nothing expect exactly
        // one.
        load();
        const auto res = gw.post("/v1/runtime/unload", c.body);
        ASSERT_EQ(res.status, 200) << c.body;
        const auto answer = res.json();
        EXPECT_EQ(keys(answer), (std::vector<std::string>{"memory", "ok", "unloaded"}));
        EXPECT_EQ(answer["unloaded"], c.unloads ? ordered_json({resident}) : ordered_json::array()) << c.body;
        EXPECT_EQ(keys(answer["memory"]), (std::vector<std::string>{"allocatedMb", "availableMb", "budgetMb",
                                                                     "loadedModels", "ok", "tier"}));
        EXPECT_EQ(answer["memory"]["loadedModels"].size(), c.unloads ? 0u : 1u) << c.body;
    }
    // An empty array lacks its one positional field and is refused, although an empty object is
    // accepted and unloads everything.
    EXPECT_EQ(gw.post("/v1/runtime/unload", "[]").status, 422);
    EXPECT_EQ(gw.post("/v1/runtime/unload", R"({"model_id":1})").status, 422);
}

TEST(RuntimeRoutes, ToolInvocation) {
    TestGateway gw;
    const auto ok = gw.post("/v1/mcp/invoke", R"({"toolName":"tn_local_knowledge_search","arguments":{"query":"x"}})");
    ASSERT_EQ(ok.status, 200);
    // Compared as whole text, which pins the member order and shows that errorCode and
    // errorMessage are written as null on success, where a capability answer leaves them out.
    EXPECT_EQ(ok.body,
              R"({"ok":true,"toolName":"tn_local_knowledge_search","egressScope":"local",)"
              R"("result":{"hits":[],"securityMode":"local-only"},"errorCode":null,"errorMessage":null})");
    // An unknown tool is a 200 answer with the same six members, and its egressScope is "network".
    const auto unknown = gw.post("/v1/mcp/invoke", R"({"toolName":"shell","securityMode":"cloud-only"})");
    ASSERT_EQ(unknown.status, 200);
    EXPECT_EQ(keys(unknown.json()),
              (std::vector<std::string>{"ok", "toolName", "egressScope", "result", "errorCode", "errorMessage"}));
    EXPECT_EQ(unknown.json()["egressScope"], "network");
    EXPECT_EQ(gw.post("/v1/mcp/invoke", R"({"arguments":{}})").status, 422);
}

}  // namespace
}  // namespace ternivaldo::gateway
