/*
 * Checks the benchmark log and the row counters of a knowledge store held in memory. Runs go in
 * through record_benchmark and come back through benchmark_summary, newest first, while
 * knowledge_stats counts the tables. Failures come back as error values to be inspected, not as
 * exceptions. Each test opens its own store, so ids and counts start afresh.
 */
#include "core/knowledge/benchmark.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/json_writer.hpp"
#include "core/knowledge/evidence.hpp"

namespace ternivaldo::knowledge {
namespace {

// A sample run in which just the quality score varies; the other values reappear in the JSON text
// expected further down.
BenchmarkRecordRequest run(std::optional<double> quality = std::nullopt) {
    return {"qwen3.5:4b", "text.generate", "ollama", "cpu", 16, 120, 33.5, 2048, quality};
}

// Throws because ASSERT macros need a function returning void; GoogleTest reports the exception as
// a failure of the calling test.
KnowledgeStoreHandle memory_store() {
    auto store = open_knowledge_memory();
    if (!store) throw std::runtime_error(store.error());
    return *store;
}

TEST(Benchmark, StatsCountRowsInRecordOrder) {
    auto store = memory_store();
    EXPECT_EQ(common::to_json_text(knowledge_stats_json(knowledge_stats(*store).value())),
              R"({"ok":true,"storageMode":"memory","dbPath":null,"cloudEngine":"postgresql+pgvector",)"
              R"("localMetadataEngine":"sqlite","localVectorEngine":"lancedb-compatible-sqlite",)"
              R"("evidenceCount":0,"vectorCount":0,"benchmarkCount":0})");
    // The first record has a one-number vector and the second an empty one. Both count as evidence
    // but only the first as a vector, hence 2 and 1 below.
    ASSERT_TRUE(ingest_evidence(*store, {"a", "s", "m", "c", {1}, "m", "v", false}).has_value());
    ASSERT_TRUE(ingest_evidence(*store, {"b", "s", "m", "c", {}, "m", "v", false}).has_value());
    ASSERT_TRUE(record_benchmark(*store, run()).has_value());
    const auto stats = knowledge_stats(*store).value();
    EXPECT_EQ(stats.evidence_count, 2);
    EXPECT_EQ(stats.vector_count, 1);
    EXPECT_EQ(stats.benchmark_count, 1);
}

TEST(Benchmark, AFailedCountIsAnErrorNotZero) {
    auto store = memory_store();
    // Removes a table through the store's own connection so that counting it must fail. The arrow
    // steps through the result of `with` to that of exec, so the check covers the SQL itself.
    ASSERT_TRUE(store->connection.with([](sqlite::Connection& db) {
        return db.exec("DROP TABLE evidence_vectors");
    })->has_value());
    auto stats = knowledge_stats(*store);
    ASSERT_FALSE(stats.has_value());
    EXPECT_TRUE(stats.error().starts_with("sqlite count evidence_vectors failed: ")) << stats.error();
}

TEST(Benchmark, SummaryKeepsTheNewestThirty) {
    auto store = memory_store();
    EXPECT_TRUE(benchmark_summary(*store).value().empty());
    std::int64_t last = 0;
    // One run more than the summary holds. Ids go from 1 to 31, so the newest thirty are 31 down
    // to 2 and the first run drops out.
    for (int i = 0; i < 31; ++i) {
        const auto id = record_benchmark(*store, run(i == 0 ? std::optional(0.0) : std::nullopt)).value();
        EXPECT_EQ(id, last + 1);
        last = id;
    }
    const auto runs = benchmark_summary(*store).value();
    ASSERT_EQ(runs.size(), 30u);
    EXPECT_EQ(runs.front().id, 31);
    EXPECT_EQ(runs.back().id, 2);
    EXPECT_FALSE(runs.front().quality_score.has_value());

    const auto text = common::to_json_text(benchmark_run_json(runs.front()));
    // Real numbers keep a ".0" when whole, as in 120.0, while ramGb is an integer and prints as
    // 16. The time of recording comes from the run itself, as it differs each time.
    EXPECT_EQ(text, R"({"backend":"ollama","capability":"text.generate","chip":"cpu","id":31,)"
                    R"("modelId":"qwen3.5:4b","peakMemoryMb":2048.0,"qualityScore":null,"ramGb":16,)"
                    R"("recordedAt":)" + std::to_string(runs.front().recorded_at) +
                        R"(,"tokensPerSec":33.5,"ttftMs":120.0})");
}

TEST(Benchmark, QualityZeroAndNonFiniteReals) {
    auto store = memory_store();
    record_benchmark(*store, run(0.0)).value();
    // A score of zero must survive storage as a value and not turn into an absent score.
    EXPECT_EQ(benchmark_summary(*store).value().at(0).quality_score, 0.0);
    BenchmarkRun odd = benchmark_summary(*store).value().at(0);
    // JSON has no notation for infinity, so the writer must put null.
    odd.ttft_ms = std::numeric_limits<double>::infinity();
    EXPECT_NE(common::to_json_text(benchmark_run_json(odd)).find(R"("ttftMs":null)"), std::string::npos);
}

TEST(Benchmark, RecordBodies) {
    // Whole numbers are accepted for real fields, so 120 reads as 120.0, and a null score reads as
    // none.
    auto body = common::read_json_record(
        R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":16,"ttftMs":120,)"
        R"("tokensPerSec":1.5,"peakMemoryMb":3,"qualityScore":null})",
        kBenchmarkRecordRequest);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_EQ(body->ttft_ms, 120.0);
    EXPECT_FALSE(body->quality_score.has_value());
    // These bodies also leave out qualityScore, yet the first error names peakMemoryMb: the score
    // is optional, the peak is not. ramGb must be a non-negative integer, so -1 and 1.5 are both
    // refused.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":16,"ttftMs":1,"tokensPerSec":1})",
         "missing field `peakMemoryMb`"},
        {R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":-1,"ttftMs":1,"tokensPerSec":1,"peakMemoryMb":1})",
         "u64"},
        {R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":1.5,"ttftMs":1,"tokensPerSec":1,"peakMemoryMb":1})",
         "floating point"},
    };
    for (auto [text, needle] : refused) {
        auto r = common::read_json_record(text, kBenchmarkRecordRequest);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_NE(r.error().message.find(needle), std::string::npos) << r.error().message;
    }
}

TEST(Benchmark, APoisonedLockFailsAllThree) {
    auto store = memory_store();
    // The exception leaves `with` while the lock is held and marks it as poisoned. From then on
    // the three calls below return that error instead of touching the database.
    EXPECT_THROW((void)store->connection.with([](sqlite::Connection&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(knowledge_stats(*store).error(), "sqlite lock poisoned");
    EXPECT_EQ(record_benchmark(*store, run()).error(), "sqlite lock poisoned");
    EXPECT_EQ(benchmark_summary(*store).error(), "sqlite lock poisoned");
}

}  // namespace
}  // namespace ternivaldo::knowledge
