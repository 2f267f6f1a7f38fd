// The catalog is read and checked anew for every local capability request: its cost beside a
// plain nlohmann parse of the same text, and the in-process rerank over a page of documents
// beside a byte-wise search without lower-casing.
#include <chrono>
#include <cstdio>

#include "bench/timing.hpp"
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime/catalog.hpp"
#include "core/runtime/rerank.hpp"

namespace {
using namespace ternivaldo::runtime;

using ternivaldo::bench::seconds_for;

void catalog(int rounds) {
    std::size_t sink = 0;
    const auto text = builtin_catalog_text();
    const double plain = seconds_for([&] {
        for (int i = 0; i < rounds; ++i) sink += nlohmann::json::parse(text)["models"].size();
    });
    const double ours = seconds_for([&] {
        for (int i = 0; i < rounds; ++i) sink += load_builtin_catalog()->models.size();
    });
    std::printf("catalog: load_builtin_catalog/nlohmann parse %.2f (%.1f us a load)%s\n", ours / plain,
                ours / rounds * 1e6, sink == 0 ? "!" : "");
}

void rerank(int rounds, int documents) {
    nlohmann::json input = {{"query", "Quarterly Report Figures"}, {"documents", nlohmann::json::array()}};
    for (int i = 0; i < documents; ++i)
        input["documents"].push_back("Evidence item " + std::to_string(i) + " about the quarterly report and its " +
                                     (i % 3 == 0 ? "figures" : "authors"));
    std::size_t sink = 0;
    const double plain = seconds_for([&] {
        for (int r = 0; r < rounds; ++r)
            for (const auto& d : input["documents"]) sink += d.get_ref<const std::string&>().find("report");
    });
    const double ours = seconds_for([&] {
        for (int r = 0; r < rounds; ++r) sink += rerank_output(input)["results"].size();
    });
    std::printf("rerank: %d documents, rerank_output/byte search %.1f (%.2f ms a request)%s\n", documents,
                ours / plain, ours / rounds * 1e3, sink == 0 ? "!" : "");
}

}  // namespace

int main() {
    catalog(2000);
    rerank(200, 1000);
    return 0;
}
