// The in-memory index against the row-by-row scan over SQLite: the same stores, the same
// queries, byte-identical JSON answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/blocking_pool.hpp"
#include "core/common/json_writer.hpp"
#include "core/knowledge/benchmark.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/knowledge/index_sync.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/latch.hpp"
#include "tests/support/one_cpu.hpp"
#include "tests/support/temp_dir.hpp"

namespace ternivaldo::knowledge {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Several entries are equal once lowered, such as "Red" and "red" or "Ǆ" and "ǆ". "a b" adds two
// terms at once, and the no-break space adds none of its own.
const char* const kWords[] = {"Red", "apple", "red", "APPLE", "İstanbul", "istanbul", "ΟΔΟΣ", "οδος",
                              "STRAẞE", "straße", "smart", "art", "日本語", "🙂", "naïve", "x", "a b",
                              "\u00a0", "Ǆ", "ǆ"};
// The extremes push the arithmetic to its limits: 3.4e38f squared overflows a float, 1e-20f
// squared falls below its normal range, and infinities and NaN lead to scores that are not finite.
const float kComponents[] = {0, 1, -1, 0.5f, 1e-20f, 3.4e38f, -3.4e38f, kInf, -kInf, kNaN, 0.25f, 2};
// 0 means no vector. 37 is odd, so a loop that takes components in even-sized blocks has some left
// over.
const std::size_t kDims[] = {0, 2, 3, 37, 1024};

// Answers are compared as text because a NaN score is written as null, which equals itself, while
// two NaN floats would never compare equal.
std::string hits_text(const std::vector<EvidenceHit>& hits) {
    std::string out;
    for (const auto& hit : hits) out += common::to_json_text(evidence_hit_json(hit)) + "\n";
    return out;
}

// Another program's connection to the same file.
sqlite::Connection other_connection(const std::filesystem::path& path) {
    auto db = sqlite::Connection::open(path.string());
    EXPECT_TRUE(db.has_value());
    // Wait up to five seconds for a lock that the store holds instead of failing at once.
    EXPECT_TRUE(db->busy_timeout(5000).has_value());
    return std::move(*db);
}

// Makes items and queries from one seeded generator. Every draw moves its state on, so adding,
// dropping or reordering a pick changes all data after it. The engine's sequence is fixed by the
// C++ standard but the distributions' results are not, so the same seed can give other data with
// another standard library.
class RandomStore {
public:
    explicit RandomStore(std::uint64_t seed) : rng_(seed) {}

    std::string text() {
        std::string out;
        const int words = pick(6);
        for (int i = 0; i < words; ++i) {
            // One time in four the space is left out and two words run together, so terms also
            // turn up inside longer words.
            if (i > 0 && pick(4) != 0) out += ' ';
            out += kWords[pick(std::size(kWords))];
        }
        return out;
    }

    // Rare special values, mostly plain ones, some whole vectors of zeros.
    std::vector<float> vector(std::size_t dims) {
        std::vector<float> v(dims, 0.0f);
        // Drawn even when dims is 0, where the result is empty either way.
        if (pick(8) == 0) return v;
        std::normal_distribution<float> normal;
        // One component in twenty comes from the special values, about 51 of 1024.
        for (auto& x : v) x = pick(20) == 0 ? kComponents[pick(std::size(kComponents))] : normal(rng_);
        return v;
    }

    // Few distinct vectors and texts, so equal scores are common.
    EvidenceIngestRequest item(std::string id) {
        EvidenceIngestRequest r;
        r.id = std::move(id);
        r.source_id = "s" + std::to_string(pick(3));
        r.modality = pick(2) ? "note" : "whiteboard";
        // A third of the items share one text, so ties are frequent and their order is tested as
        // well as their scores.
        r.content = pick(3) == 0 ? std::string("same text") : text();
        const std::size_t dims = kDims[pick(std::size(kDims))];
        r.vector = pick(4) == 0 ? repeated(dims) : vector(dims);
        r.simulated = pick(5) == 0;
        return r;
    }

    EvidenceSearchRequest query() {
        EvidenceSearchRequest q;
        if (pick(4) != 0) q.query_text = text();
        // No stored item is made with 5 components, so one query in six matches no generated
        // vector's length.
        const std::size_t dims = pick(6) == 0 ? 5 : kDims[pick(std::size(kDims))];
        q.query_vector = vector(dims);
        // 0 and 1000 lie outside the range that a search allows, so both paths must limit them
        // alike.
        const std::uint64_t top_k[] = {0, 1, 5, 50, 1000};
        q.top_k = top_k[pick(std::size(top_k))];
        q.rerank = pick(3) != 0;
        return q;
    }

    // Returns 0 to n - 1, so pick(4) == 0 holds one time in four. n must be at least 1: for 0 the
    // upper bound would wrap round to the largest size_t.
    int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }

private:
    std::vector<float> repeated(std::size_t dims) {
        std::vector<float> v(dims);
        // Gives 0, 1, 2, 0, 1 and so on: the same vector for each length, hence equal cosines
        // between items.
        for (std::size_t d = 0; d < dims; ++d) v[d] = static_cast<float>(d % 3);
        return v;
    }

    std::mt19937_64 rng_;
};

class Index : public ::testing::Test {
protected:
    void open(std::shared_ptr<common::BlockingPool> pool) {
        auto opened = open_knowledge_store(path_, std::move(pool));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        store_ = *opened;
        // Test files need no durability; the many ingests below stay quick.
        ASSERT_TRUE(store_->connection.with([](sqlite::Connection& db) { return db.exec("PRAGMA synchronous = OFF"); })
                        .value()
                        .has_value());
    }

    void ingest(const EvidenceIngestRequest& r) {
        auto created = ingest_evidence(*store_, r);
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    // An item with only an id and a content.
    static EvidenceIngestRequest item(std::string id, std::string content) {
        EvidenceIngestRequest r;
        r.id = std::move(id);
        r.content = std::move(content);
        return r;
    }

    // Sends each random request down both paths and stops at the first difference. The requests
    // come from the caller's generator, so the number of queries also affects the items made
    // afterwards.
    void expect_same_answers(RandomStore& random, int queries, const std::string& when) {
        for (int q = 0; q < queries; ++q) {
            const auto request = random.query();
            auto indexed = search_evidence(*store_, request);
            auto scanned = scan_evidence(*store_, request);
            ASSERT_TRUE(indexed.has_value()) << indexed.error();
            ASSERT_TRUE(scanned.has_value()) << scanned.error();
            ASSERT_EQ(hits_text(*indexed), hits_text(*scanned))
                << when << ", query " << q << ": '" << request.query_text << "' dims " << request.query_vector.size()
                << " topK " << request.top_k << " rerank " << request.rerank;
        }
    }

    testing::TempDir tmp_;
    std::filesystem::path path_ = tmp_ / "knowledge.sqlite";
    KnowledgeStoreHandle store_;
};

TEST_F(Index, AnswersAsTheScanDoesThroughIngestsReplacementsAndOtherWriters) {
    RandomStore random(17);
    open(std::make_shared<common::BlockingPool>(3));
    // Enough rows that both the vector scoring and the ranking split into several parts.
    for (int i = 0; i < 2600; ++i) ingest(random.item("i" + std::to_string(i)));
    expect_same_answers(random, 60, "after ingests");

    // A replaced item goes to the end of storage order, so the index must update both its content
    // and its place among equal scores.
    for (int i = 0; i < 400; ++i) ingest(random.item("i" + std::to_string(random.pick(2600))));
    expect_same_answers(random, 30, "after replacements");

    // Rows that only another program writes: a stray byte, a blob too short for one float,
    // an item whose vector row was deleted, a new row beside the store's own.
    auto other = other_connection(path_);
    // The first two use OR REPLACE because the random items may already have a vector. The blob
    // for i1 decodes to {1, 0}, as its ninth byte is left over.
    ASSERT_TRUE(other.exec("INSERT OR REPLACE INTO evidence_vectors VALUES ('i1', 2, x'0000803f0000000007');"
                           "INSERT OR REPLACE INTO evidence_vectors VALUES ('i2', 0, x'0000');"
                           "DELETE FROM evidence_vectors WHERE evidence_id = 'i3';"
                           "INSERT INTO evidence_items VALUES ('late', 's', 'note', 'Red apple', 'm', 'v', 7, 1);")
                    .has_value());
    expect_same_answers(random, 30, "after another writer");
    // These ingests must add to what the index took in from the other connection, without losing
    // those rows or counting them twice.
    for (int i = 0; i < 50; ++i) ingest(random.item("j" + std::to_string(i)));
    expect_same_answers(random, 20, "after ingests on top of a reload");
}

TEST_F(Index, StaysExactWhenReplacedItemsAreDroppedFromMemory) {
    RandomStore random(5);
    open(nullptr);
    // A few hundred ids ingested again and again: most of what the index held is replaced.
    for (int i = 0; i < 3000; ++i) {
        // At most 300 items can be live, so after 3000 ingests at least 2700 have been replaced.
        ingest(random.item("r" + std::to_string(random.pick(300))));
        if (i % 1000 == 999) expect_same_answers(random, 10, "after " + std::to_string(i + 1) + " ingests");
    }
}

TEST_F(Index, SeesWhatAnotherProgramWroteAndItsBrokenRows) {
    open(std::make_shared<common::BlockingPool>(2));
    const auto r = item("a", "x");
    ingest(r);
    ASSERT_EQ(search_evidence(*store_, {}).value().size(), 1u);

    auto other = other_connection(path_);
    ASSERT_TRUE(other.exec("INSERT INTO evidence_items VALUES ('b', 's', 'n', 'y', 'm', 'v', 0, 1)").has_value());
    EXPECT_EQ(search_evidence(*store_, {"", {}, 5, true}).value().size(), 2u);

    ASSERT_TRUE(other.exec("UPDATE evidence_items SET content = x'00' WHERE id = 'b'").has_value());
    auto indexed = search_evidence(*store_, {});
    auto scanned = scan_evidence(*store_, {});
    ASSERT_FALSE(indexed.has_value());
    EXPECT_EQ(indexed.error(), scanned.error());
    EXPECT_TRUE(indexed.error().starts_with("sqlite row decode failed: ")) << indexed.error();
    ingest(r);  // the store stays usable, and mended rows are searchable again
    ASSERT_TRUE(other.exec("UPDATE evidence_items SET content = 'z' WHERE id = 'b'").has_value());
    EXPECT_EQ(search_evidence(*store_, {"z", {}, 1, true}).value().at(0).id, "b");
}

// The term search reads 16 positions at a time: a term at every offset around those steps,
// at the very end, cut short at either end, and with its first and last bytes but another
// one between them.
TEST(IndexTerms, TermsAreFoundAtEveryOffset) {
    using namespace std::literals;
    // The sv suffix keeps the length of "a\0c" at three bytes, where a plain C string would end at
    // the zero. The last term has 18 bytes, more than one step of 16.
    for (std::string_view term : {"a"sv, "ab"sv, "abc"sv, "a\0c"sv, "0123456789abcdefgh"sv}) {
        const LexicalQuery query(term);
        std::string mangled(term);
        // "abc" becomes "a?c", so a search that compares just the outer bytes would report a false
        // match. Shorter terms have no inner byte and stay as they are.
        if (mangled.size() >= 3) mangled[1] = '?';
        // Offsets 0 to 39 put the term before, across and after the boundaries at 16 and 32.
        for (std::size_t before = 0; before < 40; ++before) {
            for (std::string_view after : {""sv, "y"sv, "yyyyyyyyyyyyyyyyyy"sv}) {
                for (std::string_view middle :
                     {term, term.substr(0, term.size() - 1), term.substr(1), std::string_view(mangled)}) {
                    const std::string content = std::string(before, 'x') + std::string(middle) + std::string(after);
                    // The content is already lower case, so the lowering in score changes nothing
                    // and both calls must agree.
                    ASSERT_EQ(query.score_lowered(content), query.score(content))
                        << term << " after " << before << " bytes, then '" << after << "'";
                }
            }
        }
    }
}

// Ingests of ours and commits of another program (items, and rows of a table the index does not
// hold, each of which still moves the file's version) race with several searches at once on the
// pool, all on one CPU, so that a thread is often switched out between two steps: every search
// answers with hits, and sees every item whose ingest or commit had ended before it began.
TEST_F(Index, EveryAcknowledgedWriteIsInTheNextSearchUnderRaces) {
    const testing::OnOneCpu one_cpu;
    constexpr int kSearchers = 12;
    auto pool = std::make_shared<common::BlockingPool>(kSearchers);
    open(pool);
    constexpr int kEach = 150;
    std::atomic<int> ours{0};
    std::atomic<int> theirs{0};
    std::atomic<bool> writes_ended{false};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::move(what));
    };
    std::jthread ingests([&] {
        for (int i = 0; i < kEach; ++i) {
            auto created = ingest_evidence(*store_, item("o" + std::to_string(i), "ours" + std::to_string(i)));
            if (!created) return fail("ingest: " + created.error());
            ours = i + 1;
        }
    });
    std::jthread commits([&] {
        auto other = other_connection(path_);
        for (int i = 0; i < kEach; ++i) {
            const std::string sql = "INSERT INTO evidence_items VALUES ('t" + std::to_string(i) + "', 's', 'n', 'theirs" +
                                    std::to_string(i) + "', 'm', 'v', 0, 1);" +
                                    "INSERT INTO benchmark_runs (model_id, capability, backend, chip, ram_gb, ttft_ms, "
                                    "tokens_per_sec, peak_memory_mb, recorded_at) VALUES ('m', 'c', 'b', 'x', 1, 1, 1, 1, 1)";
            if (auto rc = other.exec(sql.c_str()); !rc) return fail("commit: " + rc.error());
            theirs = i + 1;
        }
    });
    std::atomic<int> checked{0};
    testing::Latch searchers_ended(kSearchers);
    for (int s = 0; s < kSearchers; ++s) {
        pool->post_job([&] {
            while (!writes_ended.load()) {
                for (auto [count, word] : {std::pair{ours.load(), "ours"}, std::pair{theirs.load(), "theirs"}}) {
                    if (count == 0) continue;
                    const std::string last = word + std::to_string(count - 1);
                    auto hits = search_evidence(*store_, {last, {}, 1, true});
                    if (!hits) {
                        fail("search for " + last + ": " + hits.error());
                    } else if (hits->size() != 1 || hits->front().content != last || hits->front().score != 1.0f) {
                        fail("search for " + last + " missed it");
                    }
                    ++checked;
                }
            }
            searchers_ended.arrive();
        });
    }
    ingests.join();
    commits.join();
    writes_ended = true;
    ASSERT_TRUE(searchers_ended.wait(std::chrono::seconds(60)));
    EXPECT_GT(checked.load(), kSearchers);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RandomStore random(3);
    expect_same_answers(random, 5, "after the races");
}

// Another program's commit costs one load of the index: the next search loads it, and our
// next write, made on top of that load, is taken in without a second one. Without a search in
// between, the write cannot prove the index was current, and the next search loads it once.
TEST_F(Index, AnotherProgramsCommitCostsOneLoadNotTwo) {
    open(std::make_shared<common::BlockingPool>(2));
    ingest(item("a", "apple"));
    ASSERT_EQ(search_evidence(*store_, {"apple", {}, 5, true}).value().size(), 1u);
    auto other = other_connection(path_);
    for (const bool search_between : {true, false}) {
        SCOPED_TRACE(search_between ? "a search between" : "no search between");
        const std::uint64_t loads = store_->index->loads;
        const std::string theirs = search_between ? "banana" : "blueberry";
        const std::string ours = search_between ? "cherry" : "currant";
        const std::string sql = "INSERT INTO evidence_items VALUES ('" + theirs + "', 's', 'n', '" + theirs +
                                "', 'm', 'v', 0, 1)";
        ASSERT_TRUE(other.exec(sql.c_str()).has_value());
        if (search_between) {
            ASSERT_EQ(search_evidence(*store_, {theirs, {}, 1, true}).value().at(0).id, theirs);
        }
        ingest(item(ours, ours));
        for (const auto& word : {theirs, ours}) {
            auto hits = search_evidence(*store_, {word, {}, 1, true});
            ASSERT_TRUE(hits.has_value()) << hits.error();
            ASSERT_EQ(hits->size(), 1u);
            EXPECT_EQ(hits->front().content, word);
            EXPECT_EQ(hits->front().score, 1.0f) << word;
        }
        EXPECT_EQ(store_->index->loads, loads + 1);
    }
}

// The load at open runs in the background, on a CPU that a busy loop keeps busy; a search
// that comes while it loads reads the rest of the rows itself, at its own priority, instead of
// waiting for a thread that the busy loop leaves a tenth of the core.
TEST(OpenLoad, ASearchDuringTheOpenTimeLoadFinishesItItself) {
    testing::TempDir tmp;
    const auto path = tmp / "knowledge.sqlite";
    constexpr int kItems = 2000;
    {
        auto filled = open_knowledge_store(path);
        ASSERT_TRUE(filled.has_value()) << filled.error();
        auto other = other_connection(path);
        ASSERT_TRUE(other.exec("BEGIN").has_value());
        for (int i = 0; i < kItems; ++i) {
            const std::string sql = "INSERT INTO evidence_items VALUES ('i" + std::to_string(i) +
                                    "', 's', 'n', 'apple', 'm', 'v', 0, 1)";
            ASSERT_TRUE(other.exec(sql.c_str()).has_value());
        }
        ASSERT_TRUE(other.exec("COMMIT").has_value());
    }
    const testing::OnOneCpu one_cpu;
    std::jthread busy([](std::stop_token stop) {
        while (!stop.stop_requested()) {
        }
    });
    auto pool = std::make_shared<common::BlockingPool>(2, 1);
    // The background thread waits until the rows can be followed.
    testing::Latch started(1);
    testing::Latch go(1);
    pool->post_job([&] {
        started.arrive();
        (void)go.wait();
    }, common::Urgency::background);
    ASSERT_TRUE(started.wait());
    auto opened = open_knowledge_store(path, pool);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    KnowledgeStore& store = **opened;
    IndexState& state = *store.index;
    std::vector<std::thread::id> readers;  // the thread that read each row
    testing::Latch loading(1);
    state.before_load_row = [&] {
        readers.push_back(std::this_thread::get_id());
        if (readers.size() != 100) return;
        loading.arrive();
        (void)testing::eventually([&] { return state.waiting.load() > 0; }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(1));
    };
    go.arrive();
    ASSERT_TRUE(loading.wait());
    auto hits = search_evidence(store, {"apple", {}, 50, true});
    ASSERT_TRUE(hits.has_value()) << hits.error();
    EXPECT_EQ(hits->size(), 50u);
    ASSERT_GT(readers.size(), 100u);
    EXPECT_NE(readers.front(), std::this_thread::get_id());
    EXPECT_EQ(readers.back(), std::this_thread::get_id()) << "the search waited for the background load";
    EXPECT_EQ(state.loads, 1u);
    state.before_load_row = nullptr;
}

TEST_F(Index, ReadsNeverTakeTheWriterAndStillSeeOtherProgramsCommits) {
    open(std::make_shared<common::BlockingPool>(2));
    ingest(item("a", "apple"));
    // Held as an ingest holds it while another program's lock makes it wait.
    testing::Latch holding(1);
    testing::Latch release(1);
    std::jthread writer([&] {
        (void)store_->connection.with([&](sqlite::Connection&) {
            holding.arrive();
            release.wait();
        });
    });
    ASSERT_TRUE(holding.wait());
    using Hits = std::expected<std::vector<EvidenceHit>, std::string>;
    std::optional<std::expected<KnowledgeStats, std::string>> stats;
    std::optional<std::expected<std::vector<BenchmarkRun>, std::string>> runs;
    std::optional<Hits> before;
    std::optional<Hits> after;
    auto reads = std::async(std::launch::async, [&] {
        stats = knowledge_stats(*store_);
        runs = benchmark_summary(*store_);
        before = search_evidence(*store_, {"apple", {}, 5, true});
        auto other = other_connection(path_);
        (void)other.exec("INSERT INTO evidence_items VALUES ('b', 's', 'n', 'apple pie', 'm', 'v', 0, 1)");
        after = search_evidence(*store_, {"apple", {}, 5, true});
    });
    const bool answered = reads.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.arrive();
    ASSERT_TRUE(answered) << "a read waited for the writer";
    ASSERT_TRUE(stats->has_value()) << stats->error();
    EXPECT_EQ((*stats)->evidence_count, 1);
    ASSERT_TRUE(runs->has_value()) << runs->error();
    ASSERT_TRUE(before->has_value()) << before->error();
    EXPECT_EQ((*before)->size(), 1u);
    ASSERT_TRUE(after->has_value()) << after->error();
    EXPECT_EQ((*after)->size(), 2u) << "another program's commit is seen while our writer is held";
}

}  // namespace
}  // namespace ternivaldo::knowledge
