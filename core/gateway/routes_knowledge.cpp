#include "core/gateway/routes_knowledge.hpp"

#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"
#include "core/knowledge/benchmark.hpp"
#include "core/knowledge/evidence.hpp"

namespace ternivaldo::gateway {

namespace asio = boost::asio;

namespace {

Response store_error(const std::string& text) {
    return route_error(http::status::internal_server_error, text);
}

}  // namespace

asio::awaitable<Response> handle_knowledge_ingest(GatewayState& state, Request req) {
    auto body = read_json_body(req, knowledge::kEvidenceIngestRequest);
    if (!body) co_return std::move(body.error());
    auto created = knowledge::ingest_evidence(*state.knowledge, *body);
    if (!created) co_return store_error(created.error());
    co_return json_response(http::status::ok, nlohmann::json{{"createdAt", *created},
                                                             {"id", body->id},
                                                             {"ok", true},
                                                             {"sourceId", body->source_id}});
}

asio::awaitable<Response> handle_knowledge_search(GatewayState& state, Request req) {
    auto body = read_json_body(req, knowledge::kEvidenceSearchRequest);
    if (!body) co_return std::move(body.error());
    auto hits = knowledge::search_evidence(*state.knowledge, *body);
    if (!hits) co_return store_error(hits.error());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& hit : *hits) list.push_back(knowledge::evidence_hit_json(hit));
    co_return json_response(http::status::ok, nlohmann::json{{"hits", std::move(list)}, {"ok", true}});
}

asio::awaitable<Response> handle_knowledge_stats(GatewayState& state, Request) {
    auto stats = knowledge::knowledge_stats(*state.knowledge);
    if (!stats) co_return store_error(stats.error());
    co_return json_response(http::status::ok, knowledge::knowledge_stats_json(*stats));
}

asio::awaitable<Response> handle_benchmark_record(GatewayState& state, Request req) {
    auto body = read_json_body(req, knowledge::kBenchmarkRecordRequest);
    if (!body) co_return std::move(body.error());
    auto id = knowledge::record_benchmark(*state.knowledge, *body);
    if (!id) co_return store_error(id.error());
    co_return json_response(http::status::ok, nlohmann::json{{"id", *id}, {"ok", true}});
}

asio::awaitable<Response> handle_benchmark_summary(GatewayState& state, Request) {
    auto runs = knowledge::benchmark_summary(*state.knowledge);
    if (!runs) co_return store_error(runs.error());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& run : *runs) list.push_back(knowledge::benchmark_run_json(run));
    co_return json_response(http::status::ok, nlohmann::json{{"ok", true}, {"runs", std::move(list)}});
}

}  // namespace ternivaldo::gateway
