#include "core/gateway/routes_knowledge.hpp"

#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"
#include "core/knowledge/benchmark.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/knowledge/writer_queue.hpp"

namespace ternivaldo::gateway {

namespace asio = boost::asio;

// Store calls run on the blocking pool and own what they use (the store's handle, a copy of the
// request), so a connection that goes away meanwhile leaves nothing dangling. Writes wait for
// the one writer in the store's queue, off the pool; the time a write waits there counts
// against its wait for another program's lock, so a queue behind a held lock never adds up the
// waits of every write before it. Each job is a named local: this compiler frees an owning
// temporary inside a co_await expression twice.

namespace {

// Gives store failures in the five handlers one form: status 500 with the text passed on as it is.
Response store_error(const std::string& text) {
    return route_error(http::status::internal_server_error, text);
}

}  // namespace

asio::awaitable<Response> handle_knowledge_ingest(GatewayState& state, Request req) {
    auto body = read_json_body(req, knowledge::kEvidenceIngestRequest);
    if (!body) co_return std::move(body.error());
    auto ingest = [store = state.knowledge, request = *body, asked_at = std::chrono::steady_clock::now()] {
        return knowledge::ingest_evidence(*store, request, asked_at);
    };
    auto created = co_await knowledge::WriterQueue::run(state.knowledge->writes, *state.blocking, std::move(ingest));
    if (!created) co_return store_error(created.error());
    co_return json_response(http::status::ok, nlohmann::json{{"createdAt", *created},
                                                             {"id", body->id},
                                                             {"ok", true},
                                                             {"sourceId", body->source_id}});
}

asio::awaitable<Response> handle_knowledge_search(GatewayState& state, Request req) {
    auto body = read_json_body(req, knowledge::kEvidenceSearchRequest);
    if (!body) co_return std::move(body.error());
    // Here the request can be moved into the job, since nothing reads body afterwards.
    auto search = [store = state.knowledge, request = std::move(*body)] {
        return knowledge::search_evidence(*store, request);
    };
    auto hits = co_await common::run_blocking(*state.blocking, std::move(search));
    if (!hits) co_return store_error(hits.error());
    // Starts as an array so that a search without hits answers "hits": [] where a default json
    // value would give null. Hits keep the order the store returned.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& hit : *hits) list.push_back(knowledge::evidence_hit_json(hit));
    co_return json_response(http::status::ok, nlohmann::json{{"hits", std::move(list)}, {"ok", true}});
}

asio::awaitable<Response> handle_knowledge_stats(GatewayState& state, Request) {
    // Without a body to parse, the job needs just its own copy of the store handle.
    auto count = [store = state.knowledge] { return knowledge::knowledge_stats(*store); };
    auto stats = co_await common::run_blocking(*state.blocking, std::move(count));
    if (!stats) co_return store_error(stats.error());
    co_return json_response(http::status::ok, knowledge::knowledge_stats_json(*stats));
}

asio::awaitable<Response> handle_benchmark_record(GatewayState& state, Request req) {
    auto body = read_json_body(req, knowledge::kBenchmarkRecordRequest);
    if (!body) co_return std::move(body.error());
    auto record = [store = state.knowledge, request = std::move(*body), asked_at = std::chrono::steady_clock::now()] {
        return knowledge::record_benchmark(*store, request, asked_at);
    };
    auto id = co_await knowledge::WriterQueue::run(state.knowledge->writes, *state.blocking, std::move(record));
    if (!id) co_return store_error(id.error());
    co_return json_response(http::status::ok, nlohmann::json{{"id", *id}, {"ok", true}});
}

asio::awaitable<Response> handle_benchmark_summary(GatewayState& state, Request) {
    auto summarize = [store = state.knowledge] { return knowledge::benchmark_summary(*store); };
    auto runs = co_await common::run_blocking(*state.blocking, std::move(summarize));
    if (!runs) co_return store_error(runs.error());
    // As with the search hits, an empty result stays an array, and the runs keep the store's
    // order.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& run : *runs) list.push_back(knowledge::benchmark_run_json(run));
    co_return json_response(http::status::ok, nlohmann::json{{"ok", true}, {"runs", std::move(list)}});
}

}  // namespace ternivaldo::gateway
