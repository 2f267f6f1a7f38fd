// Lexical rerank of documents against a query, in process: a whole-query match scores 1,
// otherwise the fraction of query terms found; best first, ties in document order.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::runtime {

// `query` is already lower-cased and `terms` are its white-space separated pieces.
std::vector<nlohmann::json> score_rerank_documents(const std::string& query, const std::vector<std::string_view>& terms,
                                                   const nlohmann::json& documents);

// Stable, highest `score` first; a missing or non-numeric score counts as 0.
void sort_results_by_score(std::vector<nlohmann::json>& results);

// The capability's whole output, {"results": [...]}, from the request's `input`.
nlohmann::json rerank_output(const nlohmann::json& input);

}  // namespace ternivaldo::runtime
