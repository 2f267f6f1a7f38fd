#include "core/runtime/local_execution.hpp"

#include "core/common/blocking_pool.hpp"
#include "core/common/body_work.hpp"
#include "core/common/json_reader.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/large_bodies.hpp"
#include "core/common/text.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/hardware.hpp"
#include "core/runtime/json_members.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/runtime/native_adapters.hpp"
#include "core/runtime/rerank.hpp"

namespace ternivaldo::runtime {

using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The image run always books memory under this id, whichever entry was selected.
constexpr std::string_view kExclusiveImageModel = "flux-2-klein-4b";

// What one run uses of the selected catalog entry.
struct SelectedModel {
    std::string id;
    std::string version;
    std::string preferred_backend;
    // In megabytes; the same number is requested from the memory manager and quoted in the refusal
    // text.
    std::uint64_t memory_budget_mb;
    std::string load_policy;
};

struct Run {
    Clock::time_point start;
    const net::HttpClient& client;
    MemoryManager& memory;
    const CapabilityInvokePayload& payload;
    SelectedModel model;
    std::optional<std::chrono::milliseconds> model_server_timeout;
    common::BlockingPool* pool;  // for the work on a large answer

    // The arguments are in a different order from the members of `LocalFailure`: the code comes
    // first here and last there. Several of them are plain strings, so the compiler would not
    // notice a swap.
    std::unexpected<LocalFailure> fail(std::string code, std::string message, std::string backend,
                                       std::optional<json> memory_report) const {
        return std::unexpected(LocalFailure{std::move(message), model.id, model.version, std::move(backend),
                                            std::move(memory_report), std::move(code)});
    }

    // Takes the backend that really did the work, such as "ollama" or "ort", which may differ from
    // the entry's preferred one.
    json provenance(std::string_view backend) const {
        return build_provenance(payload.security_mode, "local", false, payload.cloud_authorized, model.id,
                                model.version, backend);
    }

    CapabilityAnswer success(CapabilityOutput output, json provenance_record, json memory_report,
                             std::size_t peer_bytes = 0) const {
        return success_answer(payload.capability, std::move(output), std::move(provenance_record),
                              std::move(memory_report), start, peer_bytes);
    }
};

// For refusals made before a catalog entry is chosen: "none" fills the model id and version, and
// with no grant requested yet there is no memory report.
std::unexpected<LocalFailure> failure_without_model(std::string code, std::string message) {
    return std::unexpected(LocalFailure{std::move(message), "none", "none", "local", std::nullopt, std::move(code)});
}

// Slashes at the end of the base are dropped because each path brings its own; a base with or
// without a final "/" gives the same URL.
std::string model_server_url(std::string_view base, std::string_view path) {
    return std::string(common::strip_trailing_slashes(base)) + std::string(path);
}

// Texts of one model-server exchange, so generation and embedding share the call.
struct ServerCall {
    std::string_view path;
    std::chrono::seconds timeout;
    std::string_view unavailable;   // prefix of the client's error text
    std::string_view status_error;  // followed by the status number
    std::string_view unreadable;    // prefix of the read or parse fault
    std::size_t reply_limit;        // the reply is held whole: a longer one is unreadable
};

// A generated text of millions of characters fits; an embedding is a few thousand numbers.
constexpr ServerCall kGenerate{"/api/generate", 120s, "Local engine unavailable: ", "Local backend returned HTTP ",
                               "Local backend returned an unreadable reply: ", 16u << 20};
constexpr ServerCall kEmbed{"/api/embeddings", 30s,
                            "Local embedding model is not running: ", "Local embedding backend returned HTTP ",
                            "Local embedding backend returned an unreadable reply: ", 4u << 20};

// The members the two calls keep of the model server's reply.
struct GenerateReply {
    std::optional<std::string> response;
};
struct EmbedReply {
    std::optional<json> embedding;  // any value, null included
};
const auto kGenerateReply =
    common::RecordSpec<GenerateReply>{"GenerateReply", {common::field("response", &GenerateReply::response)}}.lenient();
const auto kEmbedReply = common::RecordSpec<EmbedReply>{
    "EmbedReply", {common::field("embedding", &EmbedReply::embedding, common::read_present)}}.lenient();

// The text of the model server's reply, or the failure of the exchange. A 2xx reply that
// cannot be read is a backend error, never an empty success.
awaitable<std::expected<std::string, LocalFailure>> call_model_server(const Run& run, std::string_view base_url,
                                                                      const ServerCall& call, const json& body,
                                                                      const json& memory_report) {
    net::Request request{.method = "POST",
                         .url = model_server_url(base_url, call.path),
                         .timeout = run.model_server_timeout.value_or(call.timeout)};
    request.json(common::to_json_text(body));
    auto reply = co_await run.client.send(std::move(request));
    if (!reply)
        co_return run.fail("LOCAL_RUNTIME_UNAVAILABLE", std::string(call.unavailable) + reply.error().message, "ollama",
                           memory_report);
    const unsigned status = reply->status();
    if (status < 200 || status > 299)
        co_return run.fail("LOCAL_BACKEND_ERROR", std::string(call.status_error) + std::to_string(status), "ollama",
                           memory_report);
    auto text = co_await reply->read_all(call.reply_limit);
    if (!text)
        co_return run.fail("LOCAL_BACKEND_ERROR", std::string(call.unreadable) + text.error().message, "ollama",
                           memory_report);
    co_return std::move(*text);
}

awaitable<LocalOutcome> generate(const Run& run, std::string_view base_url, const json& memory_report) {
    common::LargeBodyMark mark;
    const auto& input = run.payload.input;
    json body = {{"model", run.model.id}, {"prompt", string_member(input, "prompt")}, {"stream", false}};
    if (run.payload.capability == "vision.analyze")
        if (const json* images = find_member(input, "images"); images && images->is_array()) body["images"] = *images;
    auto text = co_await call_model_server(run, base_url, kGenerate, body, memory_report);
    if (!text) co_return std::unexpected(std::move(text.error()));
    const std::size_t bytes = text->size();
    mark.holds(bytes);
    // Not JSON is unreadable; JSON without a text `response` is an empty text.
    auto read = [text = std::move(*text)] { return common::read_json_record(text, kGenerateReply); };
    auto reply = co_await common::work_on_body(run.pool, bytes, std::move(read));
    if (!reply)
        co_return run.fail("LOCAL_BACKEND_ERROR", std::string(kGenerate.unreadable) + reply.error().text(), "ollama",
                           memory_report);
    json output = {{"text", std::move(reply->response).value_or("")}};
    co_return run.success(std::move(output), run.provenance("ollama"), memory_report, bytes);
}

awaitable<LocalOutcome> embed(const Run& run, std::string_view base_url, const json& memory_report) {
    common::LargeBodyMark mark;
    json body = {{"model", run.model.id}, {"prompt", string_member(run.payload.input, "text")}};
    auto text = co_await call_model_server(run, base_url, kEmbed, body, memory_report);
    if (!text) co_return std::unexpected(std::move(text.error()));
    const std::size_t bytes = text->size();
    mark.holds(bytes);
    auto read = [text = std::move(*text)]() -> std::expected<json, std::string> {
        auto reply = common::read_json_record(text, kEmbedReply);
        if (!reply) return std::unexpected(reply.error().text());
        if (!reply->embedding) return json::array();
        if (!is_number_array(*reply->embedding)) return std::unexpected("embedding is not an array of numbers");
        return std::move(*reply->embedding);
    };
    auto embedding = co_await common::work_on_body(run.pool, bytes, std::move(read));
    if (!embedding)
        co_return run.fail("LOCAL_BACKEND_ERROR", std::string(kEmbed.unreadable) + embedding.error(), "ollama",
                           memory_report);
    json output = {{"embedding", std::move(*embedding)}};
    co_return run.success(std::move(output), run.provenance("ollama"), memory_report, bytes);
}

std::string budget_exceeded(const SelectedModel& model, const AcquireResult& grant) {
    return "Model " + model.id + " requires " + std::to_string(model.memory_budget_mb) +
           " MB which exceeds tier budget " + std::to_string(grant.budget_mb) + " MB";
}

// Memory is booked before the capability is examined, so even the in-process rerank and the
// pending-adapter refusal carry a report of the grant. This road does not release the booking when
// the call ends.
awaitable<LocalOutcome> model_server_road(const Run& run, std::string_view base_url) {
    const auto grant = run.memory.acquire(run.model.id, run.model.memory_budget_mb, run.model.load_policy);
    const json memory_report = acquire_result_value(grant);
    if (!grant.granted)
        co_return run.fail("MEMORY_BUDGET_EXCEEDED", budget_exceeded(run.model, grant), run.model.preferred_backend,
                           memory_report);
    const auto& capability = run.payload.capability;
    if (capability == "text.generate" || capability == "text.structure" || capability == "text.translate" ||
        capability == "vision.analyze")
        co_return co_await generate(run, base_url, memory_report);
    if (capability == "embedding.encode") co_return co_await embed(run, base_url, memory_report);
    // Computed from the input alone, without contacting the model server, hence the different
    // backend name in the provenance.
    if (capability == "search.rerank")
        co_return run.success(rerank_output(run.payload.input), run.provenance("ort"), memory_report);
    // Reached when the catalog lists a model for the capability but neither this road nor an
    // adapter handles it.
    co_return run.fail("BACKEND_ADAPTER_PENDING",
                       "Model " + run.model.id + " (" + run.model.preferred_backend + ") is registered for " +
                           capability + ", adapter activates in Stage 2-4",
                       run.model.preferred_backend, memory_report);
}

// The request's own field wins over `adapterEndpoint` inside the free-form input. A blank value
// counts as absent in both places, so a blank field still lets the input decide; with neither, the
// result is empty.
std::optional<std::string> adapter_override(const CapabilityInvokePayload& payload) {
    if (auto own = common::non_blank(payload.adapter_endpoint)) return own;
    if (const json* value = find_member(payload.input, "adapterEndpoint"); value && value->is_string())
        return common::non_blank(value->get<std::string>());
    return std::nullopt;
}

awaitable<AdapterOutcome> call_adapter(const Run& run, const NativeAdapterEndpoints& endpoints, AdapterKind kind,
                                       std::optional<std::string> override_url) {
    return call_native_adapter(run.client, endpoints, kind, run.payload.capability, run.model.id, run.payload.input,
                               std::move(override_url), run.payload.trace_id, run.pool);
}

// Backend and endpoint come from the adapter's result, so the record shows where the run really
// went, overrides included.
json adapter_provenance(const Run& run, const AdapterSuccess& success) {
    return build_local_provenance(run.payload.security_mode, "local", false, run.payload.cloud_authorized, run.model.id,
                                  run.model.version, success.backend, success.endpoint, false);
}

// The image model evicts every other model, runs alone and gives its memory back afterwards.
awaitable<LocalOutcome> exclusive_image_run(const Run& run, const NativeAdapterEndpoints& endpoints,
                                            std::optional<std::string> override_url) {
    const auto grant = run.memory.acquire(kExclusiveImageModel, run.model.memory_budget_mb, kExclusiveGpu);
    if (!grant.granted)
        co_return run.fail("MEMORY_BUDGET_EXCEEDED",
                           "FLUX.2 Klein 4B requires " + std::to_string(run.model.memory_budget_mb) +
                               " MB GPU/RAM budget, host budget is " + std::to_string(grant.budget_mb) + " MB",
                           "flux2-local-http", std::nullopt);
    auto outcome = co_await call_adapter(run, endpoints, AdapterKind::image, std::move(override_url));
    const auto released = run.memory.release(std::string(kExclusiveImageModel));
    const bool released_after_run = std::ranges::find(released, kExclusiveImageModel) != released.end();
    if (auto* failure = std::get_if<AdapterFailure>(&outcome))
        co_return run.fail(std::move(failure->code), std::move(failure->message), std::move(failure->backend),
                           std::nullopt);
    auto& success = std::get<AdapterSuccess>(outcome);
    json lease = {{"acquired", acquire_result_value(grant)},
                  {"modelId", kExclusiveImageModel},
                  {"releasedAfterRun", released_after_run}};
    co_return run.success(std::move(success.output), adapter_provenance(run, success), std::move(lease),
                          success.answer_bytes);
}

awaitable<LocalOutcome> adapter_road(const Run& run, AdapterKind kind) {
    auto override_url = adapter_override(run.payload);
    const auto endpoints = NativeAdapterEndpoints::from_env();
    if (kind == AdapterKind::image && run.model.load_policy == kExclusiveGpu)
        co_return co_await exclusive_image_run(run, endpoints, std::move(override_url));

    const auto grant = run.memory.acquire(run.model.id, run.model.memory_budget_mb, run.model.load_policy);
    json memory_report = acquire_result_value(grant);
    if (!grant.granted)
        co_return run.fail("MEMORY_BUDGET_EXCEEDED", budget_exceeded(run.model, grant),
                           std::string(adapter_kind_info(kind).backend_label), memory_report);
    auto outcome = co_await call_adapter(run, endpoints, kind, std::move(override_url));
    if (auto* failure = std::get_if<AdapterFailure>(&outcome))
        co_return run.fail(std::move(failure->code), std::move(failure->message), std::move(failure->backend),
                           std::move(memory_report));
    auto& success = std::get<AdapterSuccess>(outcome);
    co_return run.success(std::move(success.output), adapter_provenance(run, success), std::move(memory_report),
                          success.answer_bytes);
}

}  // namespace

std::string probe_hardware_tier() { return detect_hardware_profile().tier; }

awaitable<LocalOutcome> execute_local(Clock::time_point start, const net::HttpClient& client,
                                      std::string ollama_base_url, MemoryManager& memory,
                                      const CapabilityInvokePayload& payload, LocalSources sources) {
    auto catalog = sources.catalog();
    if (!catalog) co_return failure_without_model("CATALOG_INVALID", catalog.error());
    std::string tier_label;
    if (sources.pool) {
        auto probe = sources.tier;  // a named local: see the compiler note in run_blocking
        tier_label = co_await common::run_blocking(*sources.pool, std::move(probe));
    } else {
        tier_label = sources.tier();
    }
    std::optional<std::string_view> preferred;
    if (payload.preferred_model_id) preferred = *payload.preferred_model_id;
    const auto* entry = select_catalog_model(*catalog, payload.capability, tier_label, preferred);
    if (!entry)
        co_return failure_without_model("CAPABILITY_UNSUPPORTED",
                                        "No local model registered for capability " + payload.capability);

    const Run run{start,
                  client,
                  memory,
                  payload,
                  {entry->identity.id, entry->identity.version, entry->backends.preferred,
                   entry->execution.memory_budget_mb, entry->execution.load_policy},
                  sources.model_server_timeout,
                  sources.pool};
    if (auto kind = adapter_kind_for_capability(payload.capability)) co_return co_await adapter_road(run, *kind);
    co_return co_await model_server_road(run, ollama_base_url);
}

}  // namespace ternivaldo::runtime
