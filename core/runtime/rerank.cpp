#include "core/runtime/rerank.hpp"

#include <algorithm>
#include <cmath>

#include "core/common/text.hpp"

namespace ternivaldo::runtime {

using nlohmann::json;

namespace {

std::string document_text(const json& document) {
    if (document.is_string()) return document.get<std::string>();
    if (document.is_object()) {
        auto text = document.find("text");
        if (text != document.end() && text->is_string()) return text->get<std::string>();
    }
    return {};
}

double score_of(const json& item) {
    if (!item.is_object()) return 0.0;
    auto score = item.find("score");
    if (score == item.end() || !score->is_number()) return 0.0;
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
    for (std::size_t index = 0; index < documents.size(); ++index) {
        auto text = document_text(documents[index]);
        const auto lowered = common::to_lower(text);
        double score = 0.0;
        if (!query.empty() && lowered.find(query) != std::string::npos) {
            score = 1.0;
        } else if (!terms.empty()) {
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
    std::string query;
    json documents = json::array();
    if (input.is_object()) {
        if (auto q = input.find("query"); q != input.end() && q->is_string()) query = common::to_lower(q->get<std::string>());
        if (auto d = input.find("documents"); d != input.end() && d->is_array()) documents = *d;
    }
    auto results = score_rerank_documents(query, common::split_white_space(query), documents);
    sort_results_by_score(results);
    return {{"results", std::move(results)}};
}

}  // namespace ternivaldo::runtime
