// A database file cut short by another program while searches run: every read that reaches
// the missing pages fails as an answer, and the process goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/common/blocking_pool.hpp"
#include "core/knowledge/benchmark.hpp"
#include "core/knowledge/evidence.hpp"
#include "tests/support/latch.hpp"
#include "tests/support/temp_dir.hpp"

namespace ternivaldo::knowledge {
namespace {

TEST(Truncation, ACutShortFileGivesErrorAnswersWhileSearchesGoOn) {
    testing::TempDir tmp;
    const auto path = tmp / "knowledge.sqlite";
    auto opened = open_knowledge_store(path, std::make_shared<common::BlockingPool>(2));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    KnowledgeStore& store = **opened;
    ASSERT_TRUE(store.connection.with([](sqlite::Connection& db) { return db.exec("PRAGMA synchronous = OFF"); })
                    ->has_value());
    // Several times SQLite's page cache, all of it moved from the log into the file.
    for (int i = 0; i < 2500; ++i) {
        EvidenceIngestRequest r;
        r.id = "i" + std::to_string(i);
        r.content = "item " + std::to_string(i);
        r.vector.assign(1024, static_cast<float>(i % 7));
        ASSERT_TRUE(ingest_evidence(store, r).has_value());
    }
    ASSERT_TRUE(store.connection.with([](sqlite::Connection& db) { return db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); })
                    ->has_value());

    EvidenceSearchRequest query;
    query.query_text = "item";
    query.query_vector.assign(1024, 1.0f);
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    testing::Latch searching(2);
    auto loop = [&](auto search) {
        bool first = true;
        while (!stop.load()) {
            (void)search();  // an answer or an error: either way the loop goes on
            ++answers;
            if (std::exchange(first, false)) searching.arrive();
        }
    };
    std::jthread scanning([&] { loop([&] { return scan_evidence(store, query).has_value(); }); });
    std::jthread indexed([&] { loop([&] { return search_evidence(store, query).has_value(); }); });
    ASSERT_TRUE(searching.wait());

    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 4);
    auto scanned = scan_evidence(store, query);
    EXPECT_FALSE(scanned.has_value());
    auto fresh = open_knowledge_store(path);
    if (fresh) {
        // The index's load reads the cut file and answers the scan's kind of error.
        auto loaded = search_evidence(**fresh, query);
        ASSERT_FALSE(loaded.has_value()) << "a fresh index load reads the cut file";
        EXPECT_TRUE(loaded.error().starts_with("sqlite query search failed: ") ||
                    loaded.error().starts_with("sqlite row decode failed: ") ||
                    loaded.error().starts_with("sqlite prepare search failed: "))
            << loaded.error();
        auto scanned_fresh = scan_evidence(**fresh, query);
        ASSERT_FALSE(scanned_fresh.has_value());
        EXPECT_EQ(loaded.error(), scanned_fresh.error());
        EXPECT_FALSE(knowledge_stats(**fresh).has_value());
        EXPECT_FALSE(fresh.value()->connection.poisoned());
    }
    // Both loops still answer after the cut.
    const int before = answers.load();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answers.load() < before + 4 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    stop = true;
    EXPECT_GE(answers.load(), before + 4);
}

}  // namespace
}  // namespace ternivaldo::knowledge
