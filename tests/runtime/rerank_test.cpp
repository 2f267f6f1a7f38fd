/*
 * Checks how `rerank_output` scores documents against a query and orders them, and how
 * `sort_results_by_score` ranks odd score values. Each result carries its input position in
 * `index`. One helper uses it to put scores back in document order, the other reads the order of
 * the output, so wrong scoring and wrong sorting fail separately.
 */
#include "core/runtime/rerank.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;

// `at` throws on an index outside the result list, so a bad index fails the test instead of
// writing out of bounds.
std::vector<double> scores_by_index(const json& output) {
    std::vector<double> scores(output["results"].size());
    for (const auto& item : output["results"])
        scores.at(item["index"].get<std::size_t>()) = item["score"].get<double>();
    return scores;
}

std::vector<std::size_t> order(const json& output) {
    std::vector<std::size_t> indexes;
    for (const auto& item : output["results"]) indexes.push_back(item["index"].get<std::size_t>());
    return indexes;
}

TEST(Rerank, WholeQueryThenTermFractionStableOrder) {
    const json input = {
        {"query", "Foo Bar"},
        {"documents", {"the FOO bar", "bar and foo", "foobar", "foo", 42, {{"text", "Bar"}}, {{"title", "foo"}}}}};
    const json output = rerank_output(input);
    // "foobar" lacks the whole query but contains both terms, so it gets 2/2, while "foo" gets
    // 1/2.
    EXPECT_EQ(scores_by_index(output), (std::vector<double>{1.0, 1.0, 1.0, 0.5, 0.0, 0.5, 0.0}));
    EXPECT_EQ(order(output), (std::vector<std::size_t>{0, 1, 2, 3, 5, 4, 6}));
    std::vector<std::string> texts(7);
    for (const auto& item : output["results"]) texts.at(item["index"].get<std::size_t>()) = item["text"];
    EXPECT_EQ(texts, (std::vector<std::string>{"the FOO bar", "bar and foo", "foobar", "foo", "", "Bar", ""}));
    EXPECT_EQ(output["results"][0].dump(), R"({"index":0,"score":1.0,"text":"the FOO bar"})");
}

TEST(Rerank, QueryShapes) {
    struct Case {
        json input;
        std::vector<double> scores;
    };
    // A repeated query term counts each time, hence 2/3 for the first case. The three-space query
    // has no terms but still matches as a whole: it hits "x   y" and misses "x y".
    const Case cases[] = {
        {{{"query", "foo foo bar"}, {"documents", {"foo"}}}, {2.0 / 3.0}},
        {{{"query", ""}, {"documents", {"a", "b"}}}, {0.0, 0.0}},
        {{{"documents", {"a"}}}, {0.0}},
        {{{"query", "   "}, {"documents", {"x   y", "x y"}}}, {1.0, 0.0}},
        {{{"query", "ÄPFEL"}, {"documents", {"grüne äpfel"}}}, {1.0}},
        {{{"query", "ΣΊΣΥΦΟΣ"}, {"documents", {"σίσυφος"}}}, {1.0}},
        {{{"query", "foo\u3000bar"}, {"documents", {"bar"}}}, {0.5}},
        {{{"query", "a"}}, {}},
        {{{"query", "a"}, {"documents", nullptr}}, {}},
        {{{"query", "a"}, {"documents", {{"x", "a"}}}}, {}},
        {json::array({"a"}), {}},
        {"query", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scores_by_index(rerank_output(c.input)), c.scores) << c.input.dump();
}

TEST(Rerank, EqualScoresKeepDocumentOrder) {
    const json output = rerank_output({{"query", "q"}, {"documents", {"a", "b", "q", "c", "q"}}});
    EXPECT_EQ(order(output), (std::vector<std::size_t>{2, 4, 0, 1, 3}));
}

TEST(Rerank, SortReadsScoreAsAnyNumber) {
    std::vector<json> items = {
        {{"score", "high"}, {"id", 0}}, {{"score", 2}, {"id", 1}},  {{"id", 2}},
        {{"score", 0.5}, {"id", 3}},    {{"score", -1}, {"id", 4}}, {{"score", std::nan("")}, {"id", 5}}};
    // A text or missing score ranks as 0, between 0.5 and -1, and NaN goes last.
    sort_results_by_score(items);
    std::vector<int> ids;
    for (const auto& item : items) ids.push_back(item["id"].get<int>());
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 0, 2, 4, 5}));
}

}  // namespace
}  // namespace ternivaldo::runtime
