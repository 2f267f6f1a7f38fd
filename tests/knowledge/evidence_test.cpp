/*
 * Drives the evidence store through ingest, search and JSON request parsing, each test on database
 * files of its own. Most tests follow one path: ingest items, optionally change the file through a
 * second connection, search, then check ids, scores or error text. The scoring table also runs the
 * row-by-row scan, so both ways of answering are held to the same hand-written numbers. Failures
 * are expected as error values, and after a refused write the store must still take new items.
 */
#include "core/knowledge/evidence.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/json_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace ternivaldo::knowledge {
namespace {

// Fixture whose helpers all work on the current store_. Calling fresh_store again moves the test
// to an empty database and points path_ at it, so exec follows along.
class Evidence : public ::testing::Test {
protected:
    void SetUp() override { fresh_store(); }

    // A new database file, for table loops that need one per case.
    void fresh_store() {
        // The counter gives each call a new name; reusing one would reopen a database that still
        // holds the previous case's rows.
        path_ = tmp_ / ("knowledge-" + std::to_string(++files_) + ".sqlite");
        auto opened = open_knowledge_store(path_);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        store_ = *opened;
    }

    // An id that is already stored replaces that item. Model id and version are left at the
    // request's defaults, which the exact JSON text in a later test relies on.
    void ingest(std::string id, std::string content, std::vector<float> vector = {}) {
        EvidenceIngestRequest r;
        r.id = std::move(id);
        r.source_id = "src";
        r.modality = "note";
        r.content = std::move(content);
        r.vector = std::move(vector);
        auto created = ingest_evidence(*store_, r);
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    // As another program would: through a connection of its own.
    void exec(const char* sql) {
        auto db = sqlite::Connection::open(path_.string());
        ASSERT_TRUE(db.has_value()) << db.error();
        auto rc = db->exec(sql);
        ASSERT_TRUE(rc.has_value()) << sql << ": " << rc.error();
    }

    // ASSERT macros need a void function, so a failed search is recorded with EXPECT and comes
    // back as an empty list; callers that then use at(0) throw instead of reading past the end.
    std::vector<EvidenceHit> search(std::string text, std::vector<float> vector = {},
                                    bool rerank = true, std::uint64_t top_k = 50) {
        EvidenceSearchRequest r{std::move(text), std::move(vector), top_k, rerank};
        auto hits = search_evidence(*store_, r);
        EXPECT_TRUE(hits.has_value()) << hits.error();
        return hits.value_or(std::vector<EvidenceHit>{});
    }

    std::vector<std::string> ids(const std::vector<EvidenceHit>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.id);
        return out;
    }

    // Members are destroyed in reverse order, so the store handle is let go before the directory
    // that holds its file.
    testing::TempDir tmp_;
    std::filesystem::path path_;
    int files_ = 0;
    KnowledgeStoreHandle store_;
};

// One stored item, one query: the score it gets.
struct ScoreCase {
    std::string name;
    std::string content;
    std::vector<float> stored;
    std::string query;
    std::vector<float> query_vector;
    // With a query vector, true blends 0.75 of the vector score with 0.25 of the lexical score,
    // and false uses the vector score alone. Without a query vector the score is lexical either
    // way.
    bool rerank;
    float score;
};

TEST_F(Evidence, ScoringCases) {
    // The lexical score is the share of query terms found in the content: "red red blue" against
    // "red apple" finds two of three, giving 2/3. In the blend, {0, 3} against {1, 0} has cosine 0
    // and "apple" matches fully, so 0.75 * 0 + 0.25 * 1 = 0.25. Vectors of different lengths, or
    // an all-zero one, contribute 0 and are not an error.
    const ScoreCase cases[] = {
        {"whole query, both lowered", "a red apple pie", {}, "Red Apple", {}, true, 1.0f},
        {"one of two terms", "red apple", {}, "red green", {}, true, 0.5f},
        {"repeated term counts twice", "red apple", {}, "red red blue", {}, true, 2.0f / 3.0f},
        {"term inside a word", "smart", {}, "art", {}, true, 1.0f},
        {"blank query", "red apple", {}, " \t ", {}, true, 0.0f},
        {"blended, no lexical match", "x", {2, 0}, "", {1, 0}, true, 0.75f},
        {"vector alone", "x", {2, 0}, "", {1, 0}, false, 1.0f},
        {"blend with text", "apple", {0, 3}, "apple", {1, 0}, true, 0.25f},
        {"length mismatch", "x", {1, 0, 0}, "", {1, 0}, false, 0.0f},
        {"mismatch keeps the lexical part", "apple", {1, 0, 0}, "apple", {1, 0}, true, 0.25f},
        {"no stored vector", "apple", {}, "apple", {1, 0}, false, 0.0f},
        {"zero query vector", "x", {2, 0}, "", {0, 0}, false, 0.0f},
        {"zero stored vector", "x", {0, 0}, "", {1, 0}, false, 0.0f},
        {"opposite vectors", "x", {-1, 0}, "", {3, 0}, false, -1.0f},
        // Worked by hand, so a formula shared by the index and the scan cannot pass them by
        // agreeing with itself: the product of the two roots, 1e-8, is below 2^-23 ...
        {"below the epsilon bound", "x", {1e-4f, 0}, "", {1e-4f, 0}, false, 0.0f},
        {"above the epsilon bound", "x", {1e-3f, 0}, "", {1e-3f, 0}, false, 1.0f},
        // ... and each sum of squares, 1e38, is finite while their product is not.
        {"large components", "x", {1e19f, 0}, "", {1e19f, 0}, false, 1.0f},
    };
    for (const auto& c : cases) {
        fresh_store();
        ingest("item", c.content, c.stored);
        const auto hits = search(c.query, c.query_vector, c.rerank);
        ASSERT_EQ(hits.size(), 1u) << c.name;
        // Exact equality on purpose: a rounding difference between the index and the scan would
        // show here.
        EXPECT_EQ(hits[0].score, c.score) << c.name;
        auto scanned = scan_evidence(*store_, {c.query, c.query_vector, 50, c.rerank});
        ASSERT_TRUE(scanned.has_value()) << scanned.error();
        EXPECT_EQ(scanned->at(0).score, c.score) << c.name << " (scan)";
    }
}

TEST_F(Evidence, UnicodeTrimAndLowerCase) {
    const std::tuple<std::string_view, std::string_view, float> cases[] = {
        {"İstanbul", "İSTANBUL'DA", 1.0f},
        {"İstanbul", "istanbul", 0.0f},  // the dotted capital lowers to i + U+0307
        {"ΟΔΟΣ", "η οδος", 1.0f},        // final sigma
        {"ΟΔΟΣ", "οδοσ", 0.0f},
        {"STRAẞE", "die straße", 1.0f},
        {"Straße", "STRASSE", 0.0f},      // lower-casing is not case folding
        {"\u00a0red\u2003", "red apple", 1.0f},
        {"red\u00a0green", "red apple", 0.5f},
    };
    for (auto [query, content, score] : cases) {
        fresh_store();
        ingest("item", std::string(content));
        EXPECT_EQ(search(std::string(query)).at(0).score, score) << query << " / " << content;
    }
}

TEST_F(Evidence, OrderTiesAndTopK) {
    // An empty query scores all sixty items 0, so only storage order decides the ranking.
    for (int i = 0; i < 60; ++i) ingest("i" + std::to_string(i), "filler");
    EXPECT_EQ(ids(search("", {}, true, 5)), (std::vector<std::string>{"i0", "i1", "i2", "i3", "i4"}));
    // top_k is clamped to 1 through 50: 0 still returns one hit, and 1000 returns 50 of the 60
    // items.
    EXPECT_EQ(search("", {}, true, 0).size(), 1u);
    EXPECT_EQ(search("", {}, true, 1000).size(), 50u);

    ingest("i0", "filler again");  // a replaced item moves to the end of storage order
    EXPECT_EQ(ids(search("", {}, true, 2)), (std::vector<std::string>{"i1", "i2"}));
    ingest("i30", "the best filler");
    ingest("i40", "best");
    // Both "best" items score 1 and keep storage order between them; the third place goes to the
    // first item scoring 0, which is i1 because i0 has moved to the end.
    EXPECT_EQ(ids(search("best", {}, true, 3)), (std::vector<std::string>{"i30", "i40", "i1"}));
}

TEST_F(Evidence, NonFiniteScoresSortLastAndWriteNull) {
    // Stored first so that storage order alone would put it in front; only the rule for NaN moves
    // it behind the two items scoring 0.
    ingest("nan", "x", {1, 0});
    ingest("zero", "x");
    ingest("third", "a");
    const auto hits = search("", {std::numeric_limits<float>::infinity(), 0}, false);  // inf / inf
    ASSERT_EQ(ids(hits), (std::vector<std::string>{"zero", "third", "nan"}));
    EXPECT_TRUE(std::isnan(hits[2].score));
    EXPECT_TRUE(evidence_hit_json(hits[2])["score"].is_null());

    fresh_store();
    ingest("third", "a");
    // One of three terms matches. The score is a float, so its JSON text shows the float nearest
    // to 1/3 widened to double.
    const auto third = search("a b c").at(0);
    EXPECT_EQ(common::to_json_text(evidence_hit_json(third)),
              R"({"content":"a","createdAt":)" + std::to_string(third.created_at) +
                  R"(,"id":"third","modality":"note","modelId":"qwen3-embedding:0.6b",)"
                  R"("modelVersion":"q8_0","score":0.3333333432674408,"simulated":false,"sourceId":"src"})");
}

TEST_F(Evidence, StoredRowsWrittenByOtherPrograms) {
    ingest("a", "x");
    // Two floats and a stray byte; simulated stored as 5.
    exec("INSERT INTO evidence_vectors VALUES ('a', 2, x'0000803f0000000007');"
         "UPDATE evidence_items SET simulated = 5 WHERE id = 'a';");
    // A score of 1 shows that the trailing byte is ignored and not taken for a length mismatch;
    // any nonzero simulated value reads as true.
    auto hit = search("", {1, 0}, false).at(0);
    EXPECT_EQ(hit.score, 1.0f);
    EXPECT_TRUE(hit.simulated);

    // SQLite keeps a blob in a text column as a blob. One undecodable row fails the whole search;
    // it is not skipped.
    exec("UPDATE evidence_items SET content = x'00' WHERE id = 'a'");
    auto broken = search_evidence(*store_, {});
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("sqlite row decode failed: ")) << broken.error();
}

TEST_F(Evidence, ReingestReplacesTheVectorOrDropsIt) {
    ingest("a", "x", {1, 0});
    // Replacing without a vector must remove the old one, or the search below would still score 1.
    ingest("a", "x");
    EXPECT_EQ(search("", {1, 0}, false).at(0).score, 0.0f);
    ingest("a", "x", {0, 1});
    EXPECT_EQ(search("", {0, 1}, false).at(0).score, 1.0f);
}

TEST_F(Evidence, AFailedVectorWriteLeavesTheOldItemAndVector) {
    ingest("a", "old", {1, 0});
    // Only the vector insert is refused, so the test shows that item and vector change together or
    // not at all.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON evidence_vectors BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    EvidenceIngestRequest r;
    r.id = "a";
    r.source_id = "new-src";
    r.modality = "note";
    r.content = "new";
    r.vector = {0, 1};
    auto failed = ingest_evidence(*store_, r);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "sqlite insert vector failed: forced");

    const auto hit = search("", {1, 0}, false).at(0);
    EXPECT_EQ(hit.content, "old");
    EXPECT_EQ(hit.source_id, "src");
    EXPECT_EQ(hit.score, 1.0f) << "the old vector survives";
    // This item has no vector, so the trigger, still in place, does not fire.
    ingest("b", "the store stays usable");
}

TEST_F(Evidence, RequestBodies) {
    auto ingest_body = common::read_json_record(
        R"({"id":" a","sourceId":"s","modality":"m","content":"c","modelId":"","extra":[1]})",
        kEvidenceIngestRequest);
    ASSERT_TRUE(ingest_body.has_value()) << ingest_body.error().text();
    // Values are kept as sent: the id's leading space stays and an explicit empty modelId is not
    // replaced by the default. The absent modelVersion gets its default, and the unknown field is
    // ignored.
    EXPECT_EQ(ingest_body->id, " a");
    EXPECT_EQ(ingest_body->model_id, "");
    EXPECT_EQ(ingest_body->model_version, "q8_0");
    EXPECT_TRUE(ingest_body->vector.empty());

    auto search_body = common::read_json_record("{}", kEvidenceSearchRequest);
    ASSERT_TRUE(search_body.has_value());
    EXPECT_EQ(search_body->top_k, 5u);
    EXPECT_TRUE(search_body->rerank);

    // An optional field may be left out but not sent as null, and a repeated key is refused even
    // though the last value could have been used.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"id":"a","sourceId":"s","modality":"m"})", "missing field `content`"},
        {R"({"id":"a","sourceId":"s","modality":"m","content":"c","vector":null})", "invalid type"},
        {R"({"id":"a","id":"b","sourceId":"s","modality":"m","content":"c"})", "duplicate field `id`"},
    };
    for (auto [text, needle] : refused) {
        auto body = common::read_json_record(text, kEvidenceIngestRequest);
        ASSERT_FALSE(body.has_value()) << text;
        EXPECT_NE(body.error().message.find(needle), std::string::npos) << body.error().message;
    }
    for (std::string_view text : {R"({"topK":-1})", R"({"topK":1.5})", R"({"queryText":null})"}) {
        EXPECT_FALSE(common::read_json_record(text, kEvidenceSearchRequest).has_value()) << text;
    }
    auto ints = common::read_json_record(R"({"queryVector":[1, 2.5, -3]})", kEvidenceSearchRequest);
    ASSERT_TRUE(ints.has_value());
    EXPECT_EQ(ints->query_vector, (std::vector<float>{1.0f, 2.5f, -3.0f}));
}

TEST_F(Evidence, APoisonedLockFailsIngestAndSearch) {
    // The exception reaches the caller and also poisons the lock; from then on ingest and search
    // answer with an error value and do not throw.
    EXPECT_THROW((void)store_->connection.with([](sqlite::Connection&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(ingest_evidence(*store_, {}).error(), "sqlite lock poisoned");
    EXPECT_EQ(search_evidence(*store_, {}).error(), "sqlite lock poisoned");
}

}  // namespace
}  // namespace ternivaldo::knowledge
