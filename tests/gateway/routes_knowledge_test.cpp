/*
 * Drives the knowledge and benchmark routes of a real gateway through HTTP and checks scores,
 * exact answer text and what stays stored after a failure. Each test makes a temporary folder
 * first and then a gateway on a SQLite file in it, so the gateway is destroyed before the folder
 * object. Items go in through ingest and are read back through search and stats. The last two
 * tests also open the same file on a second SQLite connection, to force a write error or to hold
 * the write lock while the gateway is running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/common/sqlite.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo {
namespace {

using testing::TestGateway;

// A gateway over its own database file.
struct KnowledgeGateway {
    explicit KnowledgeGateway(const std::filesystem::path& db)
        : path(db), gw({{"TERNIVALDO_KNOWLEDGE_DB", db.string()}}) {}

    testing::TestResponse ingest(const nlohmann::json& body) { return gw.post("/v1/knowledge/ingest", body.dump()); }
    testing::TestResponse search(const nlohmann::json& body) { return gw.post("/v1/knowledge/search", body.dump()); }

    std::filesystem::path path;
    TestGateway gw;
};

// One row of the score table: an item to store, a search to run and the score expected as text, so
// the printed digits and the null case are compared too.
struct ScoreCase {
    std::string name;
    nlohmann::json item;   // ingest body less id, sourceId and modality
    nlohmann::json query;  // search body
    std::string score;     // the score as the answer writes it
};

// Text scores are the share of query terms found, ignoring case and counting repeats: "red red
// blue" against "red apple" finds 2 of 3, printed as the float nearest 2/3. For vectors, {2, 0}
// and {1, 0} point the same way and score 1.0 with rerank off, but 0.75 when it is left at its
// default with no query text. Unequal lengths and a zero vector give 0.0. 1e39 is beyond the range
// of a float, and its score is written as null.
TEST(KnowledgeRoutes, ScoresOfTheWorkedCases) {
    testing::TempDir tmp;
    const ScoreCase cases[] = {
        {"whole query", {{"content", "a red apple pie"}}, {{"queryText", "Red Apple"}}, "1.0"},
        {"half the terms", {{"content", "red apple"}}, {{"queryText", "red green"}}, "0.5"},
        {"repeated term", {{"content", "red apple"}}, {{"queryText", "red red blue"}}, "0.6666666865348816"},
        {"a third", {{"content", "a"}}, {{"queryText", "a b c"}}, "0.3333333432674408"},
        {"blend", {{"content", "x"}, {"vector", {2, 0}}}, {{"queryVector", {1, 0}}}, "0.75"},
        {"vector alone", {{"content", "x"}, {"vector", {2, 0}}}, {{"queryVector", {1, 0}}, {"rerank", false}}, "1.0"},
        {"length mismatch", {{"content", "x"}, {"vector", {1, 0, 0}}}, {{"queryVector", {1, 0}}}, "0.0"},
        {"zero vector", {{"content", "x"}, {"vector", {2, 0}}}, {{"queryVector", {0, 0}}}, "0.0"},
        {"non-finite", {{"content", "x"}, {"vector", {1, 0}}}, {{"queryVector", {1e39, 0}}, {"rerank", false}}, "null"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new database for each case, because they all store under the id "item" and the first
        // score in the answer must belong to this case.
        KnowledgeGateway k(tmp / ("k" + std::to_string(++n) + ".sqlite"));
        nlohmann::json item = c.item;
        item["id"] = "item";
        item["sourceId"] = "src";
        item["modality"] = "note";
        ASSERT_EQ(k.ingest(item).status, 200u) << c.name;
        const auto res = k.search(c.query);
        ASSERT_EQ(res.status, 200u) << c.name;
        const auto score = res.body.find("\"score\":");
        ASSERT_NE(score, std::string::npos) << res.body;
        // The key with its quotes and colon is 8 characters long. Taking one character more than
        // the expected score includes the comma, so 0.5 cannot pass for a longer number such as
        // 0.53.
        EXPECT_EQ(res.body.substr(score + 8, c.score.size() + 1), c.score + ",") << c.name << ": " << res.body;
    }
}

TEST(KnowledgeRoutes, ReingestWithoutAVectorDropsTheOldOne) {
    testing::TempDir tmp;
    KnowledgeGateway k(tmp / "k.sqlite");
    nlohmann::json item = {{"id", "a"}, {"sourceId", "s"}, {"modality", "m"}, {"content", "x"}, {"vector", {1, 0}}};
    ASSERT_EQ(k.ingest(item).status, 200u);
    item.erase("vector");
    ASSERT_EQ(k.ingest(item).status, 200u);
    // The query equals the vector stored first, so a leftover one would score 1.0 instead of 0.0.
    const auto hits = k.search({{"queryVector", {1, 0}}, {"rerank", false}}).json()["hits"];
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["score"], 0.0);
    const auto stats = k.gw.get("/v1/knowledge/stats").json();
    EXPECT_EQ(stats["evidenceCount"], 1);
    EXPECT_EQ(stats["vectorCount"], 0);
}

TEST(KnowledgeRoutes, AnswerForms) {
    testing::TempDir tmp;
    KnowledgeGateway k(tmp / "k.sqlite");
    const auto ingested = k.ingest({{"id", " a "}, {"sourceId", "s1"}, {"modality", "m"}, {"content", "hello"}});
    ASSERT_EQ(ingested.status, 200u);
    // The creation time varies, so only the text before and after its value is compared.
    EXPECT_EQ(ingested.body.substr(0, 13), R"({"createdAt":)");
    // The id comes back with its surrounding blanks, not trimmed.
    EXPECT_NE(ingested.body.find(R"(,"id":" a ","ok":true,"sourceId":"s1"})"), std::string::npos) << ingested.body;

    const auto refused = k.gw.post("/v1/knowledge/ingest", R"({"id":"b","sourceId":"s","modality":"m"})");
    EXPECT_EQ(refused.status, 422u);
    EXPECT_NE(refused.body.find("missing field `content`"), std::string::npos) << refused.body;

    // An empty search object is accepted and returns the stored item with score 0.0.
    const auto hits = k.search(nlohmann::json::object());
    EXPECT_EQ(hits.body.substr(0, 9), R"({"hits":[)");
    EXPECT_NE(hits.body.find(R"("score":0.0)"), std::string::npos);
    EXPECT_EQ(hits.body.substr(hits.body.size() - 12), R"(],"ok":true})");

    const auto stats = k.gw.get("/v1/knowledge/stats");
    // The whole text is compared, key order included. The count is 1 because the refused item
    // above was not stored. The path is inserted unescaped, so it must hold no character that JSON
    // would escape.
    EXPECT_EQ(stats.body, R"({"ok":true,"storageMode":"file","dbPath":")" + k.path.string() +
                              R"(","cloudEngine":"postgresql+pgvector","localMetadataEngine":"sqlite",)"
                              R"("localVectorEngine":"lancedb-compatible-sqlite","evidenceCount":1,)"
                              R"("vectorCount":0,"benchmarkCount":0})");

    EXPECT_EQ(k.gw.get("/v1/benchmark/summary").body, R"({"ok":true,"runs":[]})");
    const std::string run = R"({"modelId":"m","capability":"text.generate","backend":"ollama","chip":"c",)"
                            R"("ramGb":16,"ttftMs":120,"tokensPerSec":9.5,"peakMemoryMb":100})";
    EXPECT_EQ(k.gw.post("/v1/benchmark/record", run).body, R"({"id":1,"ok":true})");
    EXPECT_EQ(k.gw.post("/v1/benchmark/record", run).body, R"({"id":2,"ok":true})");
    EXPECT_EQ(k.gw.post("/v1/benchmark/record", R"({"modelId":"m"})").status, 422u);
    const auto summary = k.gw.get("/v1/benchmark/summary");
    EXPECT_EQ(summary.body.substr(0, 39), R"({"ok":true,"runs":[{"backend":"ollama",)");
    // Whole numbers sent for memory and timing come back as 100.0 and 120.0 while ramGb stays 16,
    // and the qualityScore that was never sent is null.
    EXPECT_NE(summary.body.find(R"("id":2,"modelId":"m","peakMemoryMb":100.0,"qualityScore":null,"ramGb":16,)"),
              std::string::npos)
        << summary.body;
    EXPECT_NE(summary.body.find(R"("tokensPerSec":9.5,"ttftMs":120.0})"), std::string::npos);
}

TEST(KnowledgeRoutes, AStoreErrorIs500AndTheOldItemStays) {
    testing::TempDir tmp;
    KnowledgeGateway k(tmp / "k.sqlite");
    nlohmann::json item = {{"id", "a"}, {"sourceId", "s"}, {"modality", "m"}, {"content", "old"}, {"vector", {1, 0}}};
    ASSERT_EQ(k.ingest(item).status, 200u);
    {
        // A second program on the same file makes the vector write fail.
        auto other = sqlite::Connection::open(k.path.string());
        ASSERT_TRUE(other.has_value());
        // The trigger is stored in the database file, so it still acts on the gateway's inserts
        // after this connection is gone.
        ASSERT_TRUE(other->exec("CREATE TRIGGER refuse BEFORE INSERT ON evidence_vectors "
                                "BEGIN SELECT RAISE(ABORT, 'forced'); END;")
                        .has_value());
    }
    item["content"] = "new";
    const auto failed = k.ingest(item);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, R"({"error":"sqlite insert vector failed: forced","ok":false})");
    const auto hits = k.search({{"queryVector", {1, 0}}, {"rerank", false}}).json()["hits"];
    ASSERT_EQ(hits.size(), 1u);
    // The old content shows that the text change was undone along with the failed vector insert,
    // and the score of 1.0 that the old vector is still there.
    EXPECT_EQ(hits[0]["content"], "old");
    EXPECT_EQ(hits[0]["score"], 1.0);
}

// Another program on the same file (a database browser, a backup tool) holds the write lock:
// our writes wait for it one behind the other, and nothing else waits for them.
TEST(KnowledgeRoutes, WritesWaitingForAnotherProgramHoldNothingElseUp) {
    testing::TempDir tmp;
    KnowledgeGateway k(tmp / "k.sqlite");
    ASSERT_EQ(k.ingest({{"id", "a"}, {"sourceId", "s"}, {"modality", "m"}, {"content", "apple"}}).status, 200u);
    auto other = sqlite::Connection::open(k.path.string());
    ASSERT_TRUE(other.has_value());
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());

    constexpr int kWrites = 9;
    // Each thread writes only its own element, and the elements are read after the threads are
    // joined, so they need no lock.
    std::vector<unsigned> statuses(kWrites);
    std::atomic<int> answered{0};
    {
        // Joined at the end of this block, which comes after the COMMIT; joining earlier would
        // wait on writes that cannot finish yet.
        std::vector<std::jthread> writers;
        for (int i = 0; i < kWrites; ++i) {
            writers.emplace_back([&, i] {
                const std::string id = "w" + std::to_string(i);
                // An exception leaving a thread's function would end the whole test program.
                try {
                    statuses[static_cast<std::size_t>(i)] =
                        k.ingest({{"id", id}, {"sourceId", "s"}, {"modality", "m"}, {"content", "apple " + id}}).status;
                } catch (const std::exception&) {
                    // Left at 0: no answer within the bound.
                }
                // Counts failed requests as well, so a write that gave up early also breaks the
                // check for 0 below.
                ++answered;
            });
        }
        // Every other route answers while the lock is still held, so before any write could.
        const auto hits = k.search({{"queryText", "apple"}});
        EXPECT_EQ(hits.status, 200u) << hits.body;
        EXPECT_EQ(hits.json()["hits"].size(), 1u);
        for (const char* target : {"/v1/knowledge/stats", "/v1/benchmark/summary", "/v1/capabilities/catalog",
                                   "/_core/web-hotfix/status"}) {
            EXPECT_EQ(k.gw.get(target).status, 200u) << target;
        }
        // The listing reads its own database on the pool; it answers 401 for a token it does not know.
        EXPECT_EQ(k.gw.get("/v1/canvas/templates?orgId=o1", {{"Authorization", "Bearer tok"}}).status, 401u);
        EXPECT_EQ(answered.load(), 0) << "a write answered while the other program held the lock";
        ASSERT_TRUE(other->exec("COMMIT").has_value());
    }
    for (int i = 0; i < kWrites; ++i) EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 200u) << i;
    // The first item and the nine writes all contain "apple", which makes 10; topK is set well
    // above that so it does not cut the list.
    EXPECT_EQ(k.search({{"queryText", "apple"}, {"topK", 50}}).json()["hits"].size(), 10u);
}

}  // namespace
}  // namespace ternivaldo
