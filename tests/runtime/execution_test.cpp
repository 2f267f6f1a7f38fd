/*
 * Drives execute_capability through its execution modes against three fake HTTP peers: a local
 * model server, a cloud endpoint and a private one. A hybrid request tries the local road first
 * and falls back to the cloud when that fails, provided authorization and an endpoint are there.
 * The tests read the finished JSON answer and then the requests the peers recorded, so they check
 * both what is reported and who was contacted. The last test covers the choice of API key without
 * any traffic.
 */
#include "core/runtime/execution.hpp"

#include <gtest/gtest.h>

#include "core/net/http_client.hpp"
#include "core/runtime/memory_manager.hpp"
#include "tests/support/answer_value.hpp"
#include "tests/support/async.hpp"
#include "tests/support/fake_peer.hpp"

namespace ternivaldo::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakePeer;
using testing::Reply;

const json kLocalReply = {{"response", "from local"}};
// The extra brace pair makes choices an array of one object: nlohmann::json reads a braced list as
// an object only when all its elements are pairs that start with a string.
const json kRemoteReply = {{"choices", {{{"message", {{"content", "from remote"}}}}}}};

CapabilityInvokePayload payload(std::string mode, bool authorized) {
    CapabilityInvokePayload p;
    p.capability = "text.generate";
    p.security_mode = std::move(mode);
    p.cloud_authorized = authorized;
    p.input = {{"prompt", "hi"}};
    return p;
}

// Google Test builds a new fixture for each test, so recorded requests and resident models don't
// carry over. settings takes the URLs of cloud and private_ai, so it has to be declared after
// them.
class Execution : public ::testing::Test {
protected:
    // Waits for the coroutine to finish and parses its answer. The tier is fixed, so it doesn't
    // depend on the host's memory; settings is read at call time, which lets a test swap it
    // between runs.
    json run(const CapabilityInvokePayload& p) {
        ExecutionOptions options{.local = {.tier = [] { return std::string("standard-16gb"); }}};
        return testing::answer_value(
            testing::run_async(execute_capability(p, settings, memory, client, ollama.url(), std::move(options))));
    }
    void local_fails() { ollama.set_reply(Reply::json(500, "{}")); }
    // Sums both remote peers, so 0 shows that neither was contacted.
    std::size_t remote_calls() const { return cloud.requests().size() + private_ai.requests().size(); }

    net::HttpClient client = net::HttpClient::proxy_client();
    FakePeer ollama{Reply::json(200, kLocalReply.dump())};
    FakePeer cloud{Reply::json(200, kRemoteReply.dump())};
    FakePeer private_ai{Reply::json(200, kRemoteReply.dump())};
    MemoryManager memory{"standard-16gb"};
    RemoteSettings settings{cloud.url(), "configured-key", private_ai.url()};
};

TEST_F(Execution, ModeOutsideTheFourIsRefusedWithoutProvenance) {
    // Modes match exactly: case and surrounding blanks count, and the target names cloud and local
    // are not modes. Authorization is on, so its absence can't be the cause of the refusal.
    for (std::string mode : {"Local-only", "local-only ", " local-only", "LOCAL-ONLY", "cloud", "local", ""}) {
        const json answer = run(payload(mode, true));
        EXPECT_EQ(answer["ok"], false) << mode;
        EXPECT_EQ(answer["errorCode"], "INVALID_EXECUTION_MODE") << mode;
        EXPECT_EQ(answer["errorMessage"], "Unsupported executionMode: " + mode);
        EXPECT_FALSE(answer.contains("provenance")) << mode;
        EXPECT_FALSE(answer.contains("output")) << mode;
        EXPECT_FALSE(answer.contains("memory")) << mode;
        EXPECT_TRUE(answer["latencyMs"].is_number_unsigned()) << mode;
    }
    // The refusal comes before either road is tried, so there is no target or model to report
    // either.
    EXPECT_TRUE(ollama.requests().empty());
    EXPECT_EQ(remote_calls(), 0u);
}

TEST_F(Execution, RefusalsAfterOrInsteadOfARoad) {
    // A row sets up one request and lists what its refusal must carry. memory is true where the
    // local road ran and its grant is part of the answer.
    struct Case {
        std::string name;
        std::string mode;
        bool authorized;
        bool local_fails;
        RemoteSettings settings;
        std::string_view code;
        std::string message;
        json provenance;  // the keys that matter, besides timestamp
        bool memory;
    };
    const std::string local_message = "Local backend returned HTTP 500";
    const json local_model = {{"modelId", "qwen3.5:4b"}, {"modelVersion", "q4_k_m"}, {"backend", "ollama"},
                              {"actualTarget", "local"}, {"fallbackTriggered", false}};
    // Takes base by value, so the shared local_model and no_model stay unchanged for the next row.
    auto with = [](json base, json more) {
        base.update(more);
        return base;
    };
    // Remote modes refused up front have not settled on a model, so both fields read none.
    const json no_model = {{"modelId", "none"}, {"modelVersion", "none"}, {"fallbackTriggered", false}};
    const RemoteSettings none{};
    // Endpoints made of blanks count as unconfigured. The key is present, so the endpoint alone
    // causes the refusal.
    const RemoteSettings blank{" ", "configured-key", "\t"};
    // The first two rows differ in authorized alone: the code moves from LOCAL_BACKEND_ERROR to
    // LOCAL_ONLY_CLOUD_BLOCKED while the message still gives the HTTP 500. F4 lacks authorization
    // and endpoint at once, so its code shows which check runs first.
    const Case cases[] = {
        {"F1 local failure", "local-only", false, true, settings, "LOCAL_BACKEND_ERROR", local_message,
         with(local_model, {{"executionMode", "local-only"}, {"cloudAuthorized", false}}), true},
        {"F1 authorized: only the code changes", "local-only", true, true, settings, "LOCAL_ONLY_CLOUD_BLOCKED",
         local_message, with(local_model, {{"executionMode", "local-only"}, {"cloudAuthorized", true}}), true},
        {"F2 hybrid without authorization", "hybrid-ai", false, true, settings, "CLOUD_AUTHORIZATION_REQUIRED",
         "Local execution failed (" + local_message + ") and hybrid cloud fallback requires cloudAuthorized=true",
         with(local_model, {{"executionMode", "hybrid-ai"}, {"cloudAuthorized", false}}), true},
        {"F3 hybrid without endpoint", "hybrid-ai", true, true, blank, "CLOUD_ENDPOINT_UNCONFIGURED",
         "Local execution failed (" + local_message + ") and no cloud endpoint is configured for fallback",
         with(local_model, {{"executionMode", "hybrid-ai"}, {"cloudAuthorized", true}}), true},
        {"F4 authorization comes before the endpoint", "cloud-only", false, false, none,
         "CLOUD_AUTHORIZATION_REQUIRED", "cloud-only mode requires explicit cloudAuthorized=true",
         with(no_model, {{"executionMode", "cloud-only"}, {"actualTarget", "cloud"}, {"cloudAuthorized", false},
                         {"backend", "cloud-openai-compat"}}),
         false},
        {"F5 cloud without endpoint", "cloud-only", true, false, blank, "CLOUD_ENDPOINT_UNCONFIGURED",
         "No cloud endpoint configured (set cloudEndpoint or TERNIVALDO_CLOUD_BASE_URL)",
         with(no_model, {{"executionMode", "cloud-only"}, {"actualTarget", "cloud"}, {"cloudAuthorized", true},
                         {"backend", "cloud-openai-compat"}}),
         false},
        {"F6 private without endpoint", "private-ai", true, false, blank, "CLOUD_ENDPOINT_UNCONFIGURED",
         "No private-ai endpoint configured (set cloudEndpoint or TERNIVALDO_PRIVATE_AI_BASE_URL)",
         with(no_model, {{"executionMode", "private-ai"}, {"actualTarget", "private"}, {"cloudAuthorized", true},
                         {"backend", "private-ai"}}),
         false},
    };
    for (const auto& c : cases) {
        // Set for both outcomes because the peer keeps its reply between rows; a 500 would
        // otherwise leak into the next one.
        ollama.set_reply(c.local_fails ? Reply::json(500, "{}") : Reply::json(200, kLocalReply.dump()));
        settings = c.settings;
        const json answer = run(payload(c.mode, c.authorized));
        EXPECT_EQ(answer["ok"], false) << c.name;
        EXPECT_EQ(answer["errorCode"], c.code) << c.name;
        EXPECT_EQ(answer["errorMessage"], c.message) << c.name;
        EXPECT_FALSE(answer.contains("output")) << c.name;
        EXPECT_EQ(answer.contains("memory"), c.memory) << c.name;
        const json& provenance = answer["provenance"];
        // Compares just the listed keys, which keeps the changing timestamp out.
        for (const auto& [key, value] : c.provenance.items()) EXPECT_EQ(provenance[key], value) << c.name << " " << key;
        EXPECT_EQ(provenance["simulated"], false) << c.name;
        EXPECT_FALSE(provenance.contains("endpoint")) << c.name;
    }
    // Counted over all rows, including the ones where local failed with authorization given.
    EXPECT_EQ(remote_calls(), 0u);
}

// Authorization is on in both modes, yet a local success ends the request without a remote call.
TEST_F(Execution, LocalSuccessIsReturnedAsBuilt) {
    for (std::string mode : {"local-only", "hybrid-ai"}) {
        const json answer = run(payload(mode, true));
        EXPECT_EQ(answer["ok"], true) << mode;
        EXPECT_EQ(answer["output"], json({{"text", "from local"}})) << mode;
        EXPECT_EQ(answer["provenance"]["actualTarget"], "local") << mode;
        EXPECT_EQ(answer["provenance"]["executionMode"], mode) << mode;
        EXPECT_TRUE(answer.contains("memory")) << mode;
    }
    EXPECT_EQ(remote_calls(), 0u);
}

TEST_F(Execution, HybridFallbackCountsTheLocalAttempt) {
    // The failed local attempt takes at least this long; the cloud answers at once.
    ollama.set_reply(Reply{.status = 503, .body = "{}", .head_delay = 300ms});
    auto p = payload("hybrid-ai", true);
    p.cloud_model = "fallback-model";
    const json answer = run(p);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["output"], json({{"text", "from remote"}}));
    // The local grant belongs to the failed attempt and isn't carried into the cloud's answer.
    EXPECT_FALSE(answer.contains("memory"));
    EXPECT_FALSE(answer.contains("errorCode"));
    // Latency has to run from the start of the whole request; timed from the cloud call alone, it
    // would miss the 300 ms the local server held back.
    EXPECT_GE(answer["latencyMs"].get<std::uint64_t>(), 300u);
    const json& provenance = answer["provenance"];
    EXPECT_EQ(provenance["fallbackTriggered"], true);
    EXPECT_EQ(provenance["actualTarget"], "cloud");
    EXPECT_EQ(provenance["executionMode"], "hybrid-ai");
    EXPECT_EQ(provenance["modelId"], "fallback-model");
    // One request to each peer: the 503 is not retried before the fallback.
    ASSERT_EQ(ollama.requests().size(), 1u);
    ASSERT_EQ(cloud.requests().size(), 1u);
    // The cloud URL came from the settings, so the configured key goes with it.
    EXPECT_EQ(cloud.requests()[0].header("authorization"), "Bearer configured-key");
}

// When both attempts fail, the cloud's error is reported and the local HTTP 500 is dropped;
// fallbackTriggered still tells that local was tried first.
TEST_F(Execution, HybridFallbackFailureIsTheCloudAnswer) {
    local_fails();
    cloud.set_reply(Reply::json(502, "{}"));
    const json answer = run(payload("hybrid-ai", true));
    EXPECT_EQ(answer["errorCode"], "CLOUD_BACKEND_ERROR");
    EXPECT_EQ(answer["errorMessage"], "Remote chat endpoint returned HTTP 502");
    EXPECT_FALSE(answer.contains("memory"));
    EXPECT_EQ(answer["provenance"]["fallbackTriggered"], true);
}

// A key in the request wins over the configured one. The configured key goes with a configured
// endpoint only, so an endpoint named by the request doesn't receive it.
TEST(CloudApiKey, ConfiguredKeyOnlyForConfiguredEndpoints) {
    const RemoteSettings configured{std::nullopt, " conf ", std::nullopt};
    const RemoteSettings blank{std::nullopt, "  ", std::nullopt};
    struct Case {
        std::optional<std::string> request_key;
        EndpointSource source;
        // A reference, so configured and blank must outlive the table.
        const RemoteSettings& settings;
        std::optional<std::string> key;
    };
    // Keys are trimmed before the choice: " own " gives own, and a lone newline counts as no key,
    // so " conf " is used as conf. With an endpoint from the request, a blank key gives nullopt
    // instead.
    const Case cases[] = {
        {" own ", EndpointSource::request, configured, "own"},
        {" own ", EndpointSource::configuration, configured, "own"},
        {std::nullopt, EndpointSource::configuration, configured, "conf"},
        {"\n", EndpointSource::configuration, configured, "conf"},
        {std::nullopt, EndpointSource::request, configured, std::nullopt},
        {" ", EndpointSource::request, configured, std::nullopt},
        {std::nullopt, EndpointSource::configuration, blank, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_cloud_api_key(c.request_key, c.source, c.settings), c.key)
            << c.request_key.value_or("<none>") << " " << static_cast<int>(c.source);
}

}  // namespace
}  // namespace ternivaldo::runtime
