/*
 * Exercises execute_local from model choice to finished answer: it reads the catalog and tier,
 * picks a model for the capability, acquires memory for it, and then runs it on the model server,
 * through an HTTP adapter or in process. The fixture's MemoryManager is shared by the runs of a
 * test, so models left resident by one run are visible to the next. Ordinary runs leave their
 * model resident even when the call fails. Image generation differs: it clears out the other
 * models first and gives its own memory back afterwards. Fake peers record the requests, which
 * shows how far a refused run got.
 */
#include "core/runtime/local_execution.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/net/http_client.hpp"
#include "core/runtime/memory_manager.hpp"
#include "tests/support/answer_value.hpp"
#include "tests/support/async.hpp"
#include "tests/support/fake_peer.hpp"

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;
using testing::FakePeer;
using testing::Latch;
using testing::Reply;

// The lambda captures tier by copy because it is called after this function has returned. The
// members not named here keep their defaults.
LocalSources on_tier(std::string tier) {
    return {.tier = [tier] { return tier; }};
}

// With no input given, the request holds an empty object, which is how the tests reach the case of
// a missing prompt.
CapabilityInvokePayload payload(std::string capability, json input = json::object()) {
    CapabilityInvokePayload p;
    p.capability = std::move(capability);
    p.input = std::move(input);
    return p;
}

// Keeps the order of the snapshot, and the tests compare it as it stands: where two models remain,
// the one acquired first is listed first.
std::vector<std::string> resident_ids(MemoryManager& memory) {
    std::vector<std::string> ids;
    for (const auto& model : memory.snapshot().loaded_models) ids.push_back(model.model_id);
    return ids;
}

// A road's outcome with its answer as the browser reads it.
using Outcome = std::expected<json, LocalFailure>;

// Members are initialised in declaration order, so ollama has to come before ollama_url, which is
// built from its address. ollama_url is a separate string so that a test can point it elsewhere.
class LocalExecution : public ::testing::Test {
protected:
    Outcome run(const CapabilityInvokePayload& p, const std::string& tier = "standard-16gb") {
        return run_with(p, on_tier(tier));
    }
    // Starts the latency clock at the call and waits for the coroutine to finish. Tests that need
    // their own catalog or timeout come here directly; run covers those where the tier is enough.
    Outcome run_with(const CapabilityInvokePayload& p, LocalSources sources) {
        return testing::answer_value(
            testing::run_async(execute_local(Clock::now(), client, ollama_url, memory, p, std::move(sources))));
    }
    // The request body the fake model server received last.
    json sent() const { return json::parse(ollama.requests().back().body); }

    net::HttpClient client = net::HttpClient::proxy_client();
    FakePeer ollama{Reply::json(200, R"({"response":"hello there","done":true})")};
    // The two extra slashes must be stripped before the path is added: the server is expected to
    // see /api/generate, not ///api/generate.
    std::string ollama_url = ollama.url() + "//";
    MemoryManager memory{"standard-16gb"};
};

TEST_F(LocalExecution, GenerationOnTheModelServer) {
    // Images and a trace id are set on purpose, to show below that neither reaches the model
    // server for a text request.
    CapabilityInvokePayload p = payload("text.generate", {{"prompt", "Say hi"}, {"images", {"a"}}});
    p.cloud_authorized = true;
    p.trace_id = "t-1";
    const auto outcome = run(p);
    ASSERT_TRUE(outcome) << outcome.error().message;
    const json& answer = *outcome;
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["capability"], "text.generate");
    EXPECT_EQ(answer["output"], json({{"text", "hello there"}}));
    // The grant is written flat here: 3800 MB allocated out of the tier's 9500, with nothing
    // evicted because the manager started empty.
    EXPECT_EQ(answer["memory"],
              json({{"allocatedMb", 3800}, {"budgetMb", 9500}, {"evictedModels", json::array()}, {"granted", true}}));
    EXPECT_TRUE(answer["latencyMs"].is_number_unsigned());
    const json& provenance = answer["provenance"];
    EXPECT_EQ(provenance["backend"], "ollama");
    EXPECT_EQ(provenance["actualTarget"], "local");
    EXPECT_EQ(provenance["executionMode"], "local-only");
    // Authorization is recorded as given, though the local road makes no use of it here.
    EXPECT_EQ(provenance["cloudAuthorized"], true);
    EXPECT_EQ(provenance["modelId"], "qwen3.5:4b");
    EXPECT_EQ(provenance["modelVersion"], "q4_k_m");
    EXPECT_FALSE(provenance.contains("endpoint"));

    ASSERT_EQ(ollama.requests().size(), 1u);
    const auto request = ollama.requests().at(0);
    EXPECT_EQ(request.target, "/api/generate");
    // The trace id stays out of calls to the model server; AdapterRoad shows that adapters do
    // receive it.
    EXPECT_EQ(request.header("x-trace-id"), std::nullopt);
    // Only vision requests carry images; keys are written sorted.
    EXPECT_EQ(request.body, R"({"model":"qwen3.5:4b","prompt":"Say hi","stream":false})");
}

TEST_F(LocalExecution, ModelChoiceAndPromptShapes) {
    struct Case {
        CapabilityInvokePayload payload;
        std::string tier;
        json body;
    };
    CapabilityInvokePayload preferred = payload("text.generate", {{"prompt", "p"}});
    // Overrides the tier's choice: standard-16gb picks qwen3.5:4b for the same request without a
    // preference.
    preferred.preferred_model_id = "qwen3.5:2b";
    // Wrongly typed input is dropped, not refused: the prompt 7 becomes an empty string, and
    // images given as a plain string are left out of the body. Embedding takes its text from
    // "text" ahead of "prompt", so "vec" is sent and "no" is not, and its body has no stream key.
    const Case cases[] = {
        {payload("text.generate", {{"prompt", "p"}}),
         "lite-8gb",
         {{"model", "qwen3.5:2b"}, {"prompt", "p"}, {"stream", false}}},
        {preferred, "standard-16gb", {{"model", "qwen3.5:2b"}, {"prompt", "p"}, {"stream", false}}},
        {payload("text.generate"), "standard-16gb", {{"model", "qwen3.5:4b"}, {"prompt", ""}, {"stream", false}}},
        {payload("text.translate", {{"prompt", 7}}),
         "standard-16gb",
         {{"model", "qwen3.5:4b"}, {"prompt", ""}, {"stream", false}}},
        {payload("vision.analyze", {{"prompt", "what"}, {"images", {"i1", "i2"}}}),
         "standard-16gb",
         {{"images", {"i1", "i2"}}, {"model", "qwen3.5:4b"}, {"prompt", "what"}, {"stream", false}}},
        {payload("vision.analyze", {{"prompt", "what"}, {"images", "i1"}}),
         "standard-16gb",
         {{"model", "qwen3.5:4b"}, {"prompt", "what"}, {"stream", false}}},
        {payload("embedding.encode", {{"text", "vec"}, {"prompt", "no"}}),
         "lite-8gb",
         {{"model", "qwen3-embedding:0.6b"}, {"prompt", "vec"}}},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.payload, c.tier);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(sent(), c.body) << c.payload.capability;
    }
    // The last row is the embedding one, so the latest request shows its separate path.
    EXPECT_EQ(ollama.requests().back().target, "/api/embeddings");
}

TEST_F(LocalExecution, ReplyShapesOfTheModelServer) {
    struct Case {
        std::string capability;
        std::string reply;
        json output;
    };
    // Missing or wrongly typed text still counts as success with an empty string, even when the
    // reply is an array. An embedding may be absent or empty, but one that is present with the
    // wrong type is an error, as the next test shows.
    const Case cases[] = {
        {"text.generate", R"({"response":42})", {{"text", ""}}},
        {"text.generate", R"([1,2])", {{"text", ""}}},
        {"embedding.encode", R"({"embedding":[0.5,-1]})", {{"embedding", {0.5, -1}}}},
        {"embedding.encode", R"({"other":1})", {{"embedding", json::array()}}},
        {"embedding.encode", R"({"embedding":[]})", {{"embedding", json::array()}}},
    };
    for (const auto& c : cases) {
        ollama.set_reply(Reply::json(200, c.reply));
        const auto outcome = run(payload(c.capability));
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ((*outcome)["output"], c.output) << c.reply;
    }
}

TEST_F(LocalExecution, ModelServerFailuresKeepTheGrant) {
    struct Case {
        std::string capability;
        Reply reply;
        std::string code;
        std::string message_start;
    };
    // A status other than 200 is reported by its number, and the redirect row shows that a 302 is
    // not followed. With status 200 the body has to parse: the row with close_after promises 64
    // bytes but ends after 8. For embeddings, null and an array holding one string are refused
    // too.
    const Case cases[] = {
        {"text.generate", Reply::text(404, "nope"), "LOCAL_BACKEND_ERROR", "Local backend returned HTTP 404"},
        {"text.generate", Reply::text(503, ""), "LOCAL_BACKEND_ERROR", "Local backend returned HTTP 503"},
        {"text.generate", Reply::redirect("http://127.0.0.1:1/"), "LOCAL_BACKEND_ERROR",
         "Local backend returned HTTP 302"},
        {"text.generate", Reply::text(200, "plain words"), "LOCAL_BACKEND_ERROR",
         "Local backend returned an unreadable reply: "},
        {"text.generate", Reply{.status = 200, .body = std::string(64, ' '), .close_after = 8}, "LOCAL_BACKEND_ERROR",
         "Local backend returned an unreadable reply: "},
        {"embedding.encode", Reply::text(500, "{}"), "LOCAL_BACKEND_ERROR",
         "Local embedding backend returned HTTP 500"},
        {"embedding.encode", Reply::text(200, "{"), "LOCAL_BACKEND_ERROR",
         "Local embedding backend returned an unreadable reply: "},
        {"embedding.encode", Reply::json(200, "{\"embedding\":\"x\"}"), "LOCAL_BACKEND_ERROR",
         "Local embedding backend returned an unreadable reply: embedding is not an array of numbers"},
        {"embedding.encode", Reply::json(200, "{\"embedding\":{}}"), "LOCAL_BACKEND_ERROR",
         "Local embedding backend returned an unreadable reply: embedding is not an array of numbers"},
        {"embedding.encode", Reply::json(200, "{\"embedding\":null}"), "LOCAL_BACKEND_ERROR",
         "Local embedding backend returned an unreadable reply: embedding is not an array of numbers"},
        {"embedding.encode", Reply::json(200, "{\"embedding\":[1,\"2\"]}"), "LOCAL_BACKEND_ERROR",
         "Local embedding backend returned an unreadable reply: embedding is not an array of numbers"},
    };
    for (const auto& c : cases) {
        ollama.set_reply(c.reply);
        const auto outcome = run(payload(c.capability));
        ASSERT_FALSE(outcome) << c.message_start;
        const LocalFailure& failure = outcome.error();
        EXPECT_EQ(failure.code, c.code);
        // rfind with position 0 tests for a prefix. Several messages end in the parser's or
        // client's own words, which the table leaves out.
        EXPECT_EQ(failure.message.rfind(c.message_start, 0), 0u) << failure.message;
        // Here the whole message is compared, so the body "nope" must not have been appended.
        if (c.message_start.ends_with("HTTP 404")) {
            EXPECT_EQ(failure.message, c.message_start) << "the body of a refusal is not read";
        }
        EXPECT_EQ(failure.backend, "ollama");
        // Memory is acquired before the server is called, so the failure still carries a granted
        // lease. ASSERT guards the dereference on the next line.
        ASSERT_TRUE(failure.memory);
        EXPECT_EQ((*failure.memory)["granted"], true);
    }
    // Five text runs and six embedding runs leave two entries: acquiring a resident model again
    // doesn't list it twice, and a failed call doesn't remove it.
    EXPECT_EQ(resident_ids(memory), (std::vector<std::string>{"qwen3.5:4b", "qwen3-embedding:0.6b"}));
}

TEST_F(LocalExecution, StalledReplyBodyIsABackendError) {
    // Headers with status 200 arrive and the body stops after 5 bytes, so the failure falls in
    // reading the reply. That is why the code is LOCAL_BACKEND_ERROR and not
    // LOCAL_RUNTIME_UNAVAILABLE.
    ollama.set_reply(Reply{.status = 200,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = R"({"response":"never finished"})",
                           .stall_after = 5});
    for (const std::string capability : {"text.generate", "embedding.encode"}) {
        auto sources = on_tier("standard-16gb");
        // Shortened so that each stalled run ends after about 300 ms.
        sources.model_server_timeout = std::chrono::milliseconds(300);
        const auto outcome = run_with(payload(capability), sources);
        ASSERT_FALSE(outcome) << capability;
        EXPECT_EQ(outcome.error().code, "LOCAL_BACKEND_ERROR");
        // Searches inside the message because its start differs: "Local backend" for text, "Local
        // embedding backend" for embeddings.
        EXPECT_NE(outcome.error().message.find("returned an unreadable reply: "), std::string::npos)
            << outcome.error().message;
    }
}

TEST_F(LocalExecution, ModelServerNotRunning) {
    {
        // The peer exists just long enough to hand out an address. Once the block ends nothing
        // listens there, so connecting fails.
        FakePeer gone;
        ollama_url = gone.url();
    }
    struct Case {
        std::string capability;
        std::string message_start;
        std::string model;
    };
    const Case cases[] = {
        {"text.generate", "Local engine unavailable: ", "qwen3.5:4b"},
        {"embedding.encode", "Local embedding model is not running: ", "qwen3-embedding:0.6b"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(payload(c.capability));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, "LOCAL_RUNTIME_UNAVAILABLE");
        EXPECT_EQ(outcome.error().message.rfind(c.message_start, 0), 0u) << outcome.error().message;
        EXPECT_GT(outcome.error().message.size(), c.message_start.size()) << "carries the client's error";
        EXPECT_EQ(outcome.error().model_id, c.model);
        ASSERT_TRUE(outcome.error().memory);
        EXPECT_EQ((*outcome.error().memory)["granted"], true);
    }
    // The grant is taken before the connection is tried, so both models stay resident although no
    // server answered.
    EXPECT_EQ(resident_ids(memory), (std::vector<std::string>{"qwen3.5:4b", "qwen3-embedding:0.6b"}));
}

TEST_F(LocalExecution, FailuresBeforeAnyModel) {
    // The capability is a valid one, so the broken catalog is the sole cause; its error text is
    // passed on unchanged.
    const auto bad_catalog = run_with(
        payload("text.generate"),
        {.catalog = [] { return std::expected<ModelCatalog, std::string>(std::unexpect, "invalid catalog: broken"); },
         .tier = [] { return std::string("standard-16gb"); }});
    ASSERT_FALSE(bad_catalog);
    EXPECT_EQ(bad_catalog.error().code, "CATALOG_INVALID");
    EXPECT_EQ(bad_catalog.error().message, "invalid catalog: broken");

    // Capability names match exactly: upper case or a trailing blank is enough to miss, just like
    // a name with no model.
    for (const std::string capability : {"Text.Generate", "audio.diarize", "text.generate "}) {
        const auto outcome = run(payload(capability));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, "CAPABILITY_UNSUPPORTED");
        EXPECT_EQ(outcome.error().message, "No local model registered for capability " + capability);
    }
    // Both failures come before a model is chosen, so the fields hold placeholders and there is no
    // grant to report. Code reading memory from a failure has to allow for its absence.
    for (const auto& failure : {bad_catalog.error(), run(payload("audio.diarize")).error()}) {
        EXPECT_EQ(failure.model_id, "none");
        EXPECT_EQ(failure.model_version, "none");
        EXPECT_EQ(failure.backend, "local");
        EXPECT_FALSE(failure.memory);
    }
    EXPECT_TRUE(resident_ids(memory).empty());
    EXPECT_TRUE(ollama.requests().empty());
}

// The model is known but its backend can't run it yet. Memory is acquired before that is found
// out, so the 800 MB stay allocated and the model remains resident.
TEST_F(LocalExecution, PendingBackendStaysResident) {
    const auto outcome = run(payload("vision.segment"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "BACKEND_ADAPTER_PENDING");
    EXPECT_EQ(outcome.error().message,
              "Model sam-2.1-tiny (ort) is registered for vision.segment, adapter activates in Stage 2-4");
    EXPECT_EQ(outcome.error().backend, "ort");
    EXPECT_EQ((*outcome.error().memory)["allocatedMb"], 800);
    EXPECT_EQ(resident_ids(memory), (std::vector<std::string>{"sam-2.1-tiny"}));
}

TEST_F(LocalExecution, RerankRunsInProcess) {
    // The manager and the tier passed to execute_local have to agree; the fixture's manager is set
    // up for standard-16gb, so this test makes its own.
    MemoryManager lite("lite-8gb");
    const auto outcome = testing::answer_value(testing::run_async(
        execute_local(Clock::now(), client, ollama_url, lite,
                      payload("search.rerank", {{"query", "b"}, {"documents", {"a", "b"}}}), on_tier("lite-8gb"))));
    ASSERT_TRUE(outcome) << outcome.error().message;
    // index refers to the document's position in the request: the query "b" matches documents[1],
    // so the best result carries 1.
    EXPECT_EQ((*outcome)["output"]["results"][0]["index"], 1);
    // The same backend name leads to BACKEND_ADAPTER_PENDING for vision.segment, so the name alone
    // doesn't tell whether a model can run.
    EXPECT_EQ((*outcome)["provenance"]["backend"], "ort");
    EXPECT_EQ((*outcome)["provenance"]["modelId"], "qwen3-reranker:0.6b");
    EXPECT_EQ((*outcome)["memory"]["allocatedMb"], 900);
    EXPECT_TRUE(ollama.requests().empty());
}

TEST_F(LocalExecution, BudgetRefusals) {
    // One oversized model per road, so each refusal is reachable on a real budget.
    auto catalog = load_builtin_catalog().value();
    // 9600 is 100 MB over the 9500 budget, so eviction can't make room. One of the two models
    // serves the model server road, the other the adapter road.
    for (auto& model : catalog.models)
        if (model.identity.id == "qwen3.5:4b" || model.identity.id == "qwen3-asr:0.6b")
            model.execution.memory_budget_mb = 9600;
    // The catalog is captured by copy and returned by copy, so both runs see the same changed
    // budgets.
    LocalSources oversized{.catalog = [catalog] { return std::expected<ModelCatalog, std::string>(catalog); },
                           .tier = [] { return std::string("standard-16gb"); }};
    FakePeer adapter(Reply::json(200, "{}"));
    CapabilityInvokePayload asr = payload("audio.transcribe");
    asr.adapter_endpoint = adapter.url();
    struct Case {
        CapabilityInvokePayload payload;
        std::string backend;
    };
    // On a refusal text.generate names mistral.rs, whereas failures after the grant name ollama;
    // the backend field depends on how far the run got.
    const Case cases[] = {{payload("text.generate"), "mistral.rs"}, {asr, "sherpa-onnx-asr"}};
    for (const auto& c : cases) {
        const auto outcome = run_with(c.payload, oversized);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, "MEMORY_BUDGET_EXCEEDED");
        // The message starts with the model's name, which differs per row, so the comparison
        // begins at " requires ". If that text were absent, substr would throw and fail the test.
        EXPECT_EQ(outcome.error().message.substr(outcome.error().message.find(" requires ")),
                  " requires 9600 MB which exceeds tier budget 9500 MB");
        EXPECT_EQ(outcome.error().backend, c.backend);
        ASSERT_TRUE(outcome.error().memory);
        // A refused grant is still reported here, unlike the refusal of an exclusive image run,
        // which carries no memory.
        EXPECT_EQ((*outcome.error().memory)["granted"], false);
    }
    // The budget is checked before anything is sent on either road.
    EXPECT_TRUE(ollama.requests().empty());
    EXPECT_TRUE(adapter.requests().empty());
}

TEST_F(LocalExecution, AdapterRoad) {
    FakePeer adapter(Reply::json(200, R"({"transcript":"words"})"));
    // The endpoint in the input has blanks around it and a trailing slash. Both are trimmed, so
    // the path joins as /v1/audio/transcriptions without a double slash.
    CapabilityInvokePayload p =
        payload("audio.transcribe", {{"adapterEndpoint", "  " + adapter.url() + "/ "}, {"audioUrl", "file://a.wav"}});
    // A blank endpoint on the payload counts as unset, which lets the one in the input apply.
    p.adapter_endpoint = " \t ";
    p.trace_id = "trace-9";
    const auto outcome = run(p);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The adapter replied with transcript; the output names it text.
    EXPECT_EQ((*outcome)["output"]["text"], "words");
    const json& provenance = (*outcome)["provenance"];
    EXPECT_EQ(provenance["endpoint"], adapter.url() + "/v1/audio/transcriptions");
    EXPECT_EQ(provenance["backend"], "sherpa-onnx-asr");
    EXPECT_EQ(provenance["modelId"], "qwen3-asr:0.6b");
    EXPECT_EQ(provenance["simulated"], false);
    EXPECT_EQ((*outcome)["memory"]["allocatedMb"], 1100);
    const auto request = adapter.requests().at(0);
    EXPECT_EQ(request.header("x-trace-id"), "trace-9");
    // audioUrl is sent under its own name and again as audio, while adapterEndpoint is kept out of
    // the body.
    EXPECT_EQ(json::parse(request.body), json({{"audio", "file://a.wav"},
                                               {"audioUrl", "file://a.wav"},
                                               {"capability", "audio.transcribe"},
                                               {"model", "qwen3-asr:0.6b"}}));

    // A 503 from an adapter means ADAPTER_UNAVAILABLE, whereas the same status from the model
    // server is LOCAL_BACKEND_ERROR.
    adapter.set_reply(Reply::text(503, "warming up"));
    const auto failed = run(p);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "ADAPTER_UNAVAILABLE");
    EXPECT_EQ(failed.error().model_id, "qwen3-asr:0.6b");
    EXPECT_EQ(failed.error().model_version, "int8");
    ASSERT_TRUE(failed.error().memory);
    // Two runs, one of them failed, leave a single entry.
    EXPECT_EQ(resident_ids(memory), (std::vector<std::string>{"qwen3-asr:0.6b"}));
}

// Adds a populated manager and an image request to the fixture, for the runs that need the memory
// to themselves.
class ExclusiveImageRun : public LocalExecution {
protected:
    // The manager is a parameter because one test uses a smaller one; 2200 + 900 = 3100 MB fits
    // both the 4500 and the 9500 budget. A failed ASSERT returns from this helper only, so the
    // calling test goes on.
    void make_resident(MemoryManager& m) {
        ASSERT_TRUE(m.acquire("qwen3.5:2b", 2200, "on-demand").granted);
        ASSERT_TRUE(m.acquire("qwen3-embedding:0.6b", 900, "keep-warm").granted);
    }
    CapabilityInvokePayload image_request(const FakePeer& adapter) {
        CapabilityInvokePayload p = payload("image.generate", {{"text", "a fox"}});
        p.adapter_endpoint = adapter.url();
        return p;
    }
};

// The residents' 3100 MB and the image model's 5200 would fit together in 9500, yet both residents
// go, the keep-warm one included. Eviction here serves exclusive use, not a shortage of space.
TEST_F(ExclusiveImageRun, EvictsEverythingAndGivesItsMemoryBack) {
    make_resident(memory);
    FakePeer adapter(Reply::json(200, R"({"data":[{"b64_json":"aW1n"}]})"));
    const auto outcome = run(image_request(adapter));
    ASSERT_TRUE(outcome) << outcome.error().message;
    // This lease is nested, unlike the flat grant of other runs: the grant sits under acquired,
    // beside modelId and releasedAfterRun.
    const json& lease = (*outcome)["memory"];
    EXPECT_EQ(lease["modelId"], "flux-2-klein-4b");
    EXPECT_EQ(lease["releasedAfterRun"], true);
    EXPECT_EQ(lease["acquired"]["allocatedMb"], 5200);
    auto evicted = lease["acquired"]["evictedModels"].get<std::vector<std::string>>();
    // Sorted so that the test doesn't depend on the order of eviction.
    std::ranges::sort(evicted);
    EXPECT_EQ(evicted, (std::vector<std::string>{"qwen3-embedding:0.6b", "qwen3.5:2b"}));
    EXPECT_EQ((*outcome)["output"]["images"], json({"aW1n"}));
    EXPECT_EQ((*outcome)["provenance"]["backend"], "flux2-local-http");
    EXPECT_EQ(adapter.requests().at(0).target, "/v1/images/generations");
    // The evicted models are not brought back after the run, so later requests have to load them
    // again.
    EXPECT_TRUE(resident_ids(memory).empty());
}

TEST_F(ExclusiveImageRun, FailedCallStillReleases) {
    FakePeer adapter(Reply::text(500, "boom"));
    const auto outcome = run(image_request(adapter));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "LOCAL_BACKEND_ERROR");
    EXPECT_EQ(outcome.error().backend, "flux2-local-http");
    EXPECT_EQ(outcome.error().model_id, "flux-2-klein-4b");
    // The failure carries no lease, in contrast to a failed adapter call for transcription, where
    // the model stays resident.
    EXPECT_FALSE(outcome.error().memory);
    EXPECT_TRUE(resident_ids(memory).empty());
}

TEST_F(ExclusiveImageRun, RefusedOnASmallHostAfterEvicting) {
    MemoryManager lite("lite-8gb");
    make_resident(lite);
    FakePeer adapter;
    const auto outcome = testing::run_async(
        execute_local(Clock::now(), client, ollama_url, lite, image_request(adapter), on_tier("lite-8gb")));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "MEMORY_BUDGET_EXCEEDED");
    EXPECT_EQ(outcome.error().message, "FLUX.2 Klein 4B requires 5200 MB GPU/RAM budget, host budget is 4500 MB");
    EXPECT_EQ(outcome.error().backend, "flux2-local-http");
    EXPECT_FALSE(outcome.error().memory);
    // Eviction comes before the budget check: 5200 MB exceeds 4500 in any case, but the two
    // residents are already gone when the refusal is returned.
    EXPECT_TRUE(resident_ids(lite).empty());
    EXPECT_TRUE(adapter.requests().empty());
}

TEST_F(ExclusiveImageRun, TwoAtOnceShareTheGrant) {
    make_resident(memory);
    // Holds the adapter's replies until two requests have arrived, which forces the runs to
    // overlap. Declared before the adapter, which keeps a pointer to it.
    Latch both(2);
    FakePeer adapter(
        Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}", .wait_for = &both});
    const auto request = image_request(adapter);
    // Both coroutines and their handlers run on this thread inside run_for, so outcomes needs no
    // lock.
    boost::asio::io_context io;
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 2; ++i)
        boost::asio::co_spawn(
            io, execute_local(Clock::now(), client, ollama_url, memory, request, on_tier("standard-16gb")),
            [&](std::exception_ptr error, LocalOutcome outcome) {
                ASSERT_FALSE(error);
                outcomes.push_back(testing::answer_value(outcome));
            });
    // The time limit turns a hang into a failed size check below.
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_TRUE(outcomes[0] && outcomes[1]);
    // Both calls were in flight together (the adapter answered only once both arrived).
    const json& first = (*outcomes[0])["memory"];
    const json& second = (*outcomes[1])["memory"];
    EXPECT_EQ(first["releasedAfterRun"], true);
    EXPECT_EQ(second["releasedAfterRun"], false);
    // The first run to acquire evicts both residents and the other joins its grant with none to
    // evict. Sorting gives 0 and 2 whichever of them finishes first.
    std::vector<std::size_t> evictions = {(*outcomes[0])["memory"]["acquired"]["evictedModels"].size(),
                                          (*outcomes[1])["memory"]["acquired"]["evictedModels"].size()};
    std::ranges::sort(evictions);
    EXPECT_EQ(evictions, (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(resident_ids(memory).empty());
}

}  // namespace
}  // namespace ternivaldo::runtime
