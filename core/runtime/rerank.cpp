/*
 * Scores documents by plain substring search on lower-cased text, then orders them.
 * `rerank_output` prepares the query and documents, `score_rerank_documents` builds one result
 * object per document, and `sort_results_by_score` reads the `score` member back out of those
 * objects. Nothing is kept between calls apart from one constant empty array.
 */
#include "core/runtime/rerank.hpp"

#include <algorithm>
#include <cmath>

#include "core/common/text.hpp"
#include "core/runtime/json_members.hpp"

namespace ternivaldo::runtime {

using nlohmann::json;

namespace {

std::string document_text(const json& document) {
    return document.is_string() ? document.get<std::string>() : string_member(document, "text");
}

double score_of(const json& item) {
    const json* score = find_member(item, "score");
    if (!score || !score->is_number()) return 0.0;
    const double value = score->get<double>();
    // NaN would break the ordering; it ranks with the lowest scores.
    return std::isnan(value) ? -HUGE_VAL : value;
}

}  // namespace

std::vector<json> score_rerank_documents(const std::string& query, const std::vector<std::string_view>& terms,
                                         const json& documents) {
    std::vector<json> results;
    if (!documents.is_array()) return results;
    results.reserve(documents.size());
    // `index` records the position in the request's array, so a caller can still match results to
    // its documents after the sort.
    for (std::size_t index = 0; index < documents.size(); ++index) {
        auto text = document_text(documents[index]);
        const auto lowered = common::to_lower(text);
        double score = 0.0;
        // An empty string is found in every text, so an empty query is kept out of this branch;
        // with no terms either, the score stays 0.
        if (!query.empty() && lowered.find(query) != std::string::npos) {
            score = 1.0;
        } else if (!terms.empty()) {
            // Each term counts once however often it occurs, and it also matches inside words.
            // Query "red fox" against "a fox ran" finds one of two terms and scores 0.5.
            const auto found = std::ranges::count_if(
                terms, [&](std::string_view term) { return lowered.find(term) != std::string::npos; });
            score = static_cast<double>(found) / static_cast<double>(terms.size());
        }
        results.push_back({{"index", index}, {"score", score}, {"text", std::move(text)}});
    }
    return results;
}

void sort_results_by_score(std::vector<json>& results) {
    std::ranges::stable_sort(results, [](const json& a, const json& b) { return score_of(a) > score_of(b); });
}

json rerank_output(const json& input) {
    // The terms are views into `query`, so this string has to outlive the scoring call.
    const std::string query = common::to_lower(string_member(input, "query"));
    const json* given = find_member(input, "documents");
    static const json kNoDocuments = json::array();
    const json& documents = given && given->is_array() ? *given : kNoDocuments;
    auto results = score_rerank_documents(query, common::split_white_space(query), documents);
    sort_results_by_score(results);
    return {{"results", std::move(results)}};
}

}  // namespace ternivaldo::runtime
