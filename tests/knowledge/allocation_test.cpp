// A failed allocation in the search index is an error answer, never a broken store: the index
// is dropped, every other operation goes on, and once memory is back the next search loads it
// again. The failure comes from the index's size cap, which throws where an allocation would.
#include <gtest/gtest.h>

#include "core/common/json_writer.hpp"
#include "core/knowledge/benchmark.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/knowledge/index_sync.hpp"
#include "tests/support/temp_dir.hpp"

namespace ternivaldo::knowledge {
namespace {

std::string hits_text(const std::vector<EvidenceHit>& hits) {
    std::string out;
    for (const auto& hit : hits) out += common::to_json_text(evidence_hit_json(hit)) + "\n";
    return out;
}

TEST(IndexAllocation, AFailedAllocationIsAnErrorAnswerAndTheNextSearchRebuilds) {
    for (const bool file : {true, false}) {
        SCOPED_TRACE(file ? "file" : "memory");
        testing::TempDir tmp;
        auto opened = open_knowledge_store(file ? tmp / "k.sqlite" : std::filesystem::path(":memory:"),
                                           std::make_shared<common::BlockingPool>(2));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        KnowledgeStore& store = **opened;
        auto ingest = [&](const std::string& id) {
            EvidenceIngestRequest r;
            r.id = id;
            r.content = "apple " + id;
            r.vector.assign(64, 1.0f);
            return ingest_evidence(store, r);
        };
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(ingest("i" + std::to_string(i)).has_value());
        const EvidenceSearchRequest all{"apple", std::vector<float>(64, 1.0f), 50, true};
        ASSERT_EQ(search_evidence(store, all).value().size(), 20u);

        // Memory runs short: the index cannot take in the next item, nor load again.
        store.index->byte_limit = 1;
        auto grown = ingest("late");
        ASSERT_TRUE(grown.has_value()) << "the item is committed; only the index lets go: " << grown.error();
        auto short_search = search_evidence(store, all);
        ASSERT_FALSE(short_search.has_value());
        EXPECT_EQ(short_search.error(), kIndexOutOfMemory);
        auto stats = knowledge_stats(store);
        ASSERT_TRUE(stats.has_value()) << stats.error();
        EXPECT_EQ(stats->evidence_count, 21);
        BenchmarkRecordRequest run{"m", "c", "b", "chip", 16, 1, 2, 3, std::nullopt};
        EXPECT_TRUE(record_benchmark(store, run).has_value());
        auto runs = benchmark_summary(store);
        ASSERT_TRUE(runs.has_value()) << runs.error();
        EXPECT_EQ(runs->size(), 1u);
        EXPECT_FALSE(store.connection.poisoned());

        // Memory is back: the next search loads the index, the late item included.
        store.index->byte_limit = SIZE_MAX;
        auto back = search_evidence(store, all);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->size(), 21u);
        EXPECT_EQ(hits_text(*back), hits_text(scan_evidence(store, all).value()));
        ASSERT_TRUE(ingest("after").has_value());
        EXPECT_EQ(search_evidence(store, {"after", {}, 1, true}).value().at(0).id, "after");
    }
}

}  // namespace
}  // namespace ternivaldo::knowledge
