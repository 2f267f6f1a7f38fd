/*
 * Opens knowledge stores in files and in memory and checks the choice of path, the database
 * settings, what survives a reopen, and the error for each step that can fail. The two helpers run
 * SQL on the store's own connection, which matters because a setting such as foreign_keys belongs
 * to one connection and a second one would not show it. Opening also creates the tables, so tests
 * can use them straight away.
 */
#include "core/knowledge/store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace ternivaldo::knowledge {
namespace {

using testing::fake_env;

// Returns the first column of the first row. The statement must yield a row, and the column must
// hold text or an integer.
std::string query_text(KnowledgeStore& store, std::string_view sql) {
    return store.connection
        .with([&](sqlite::Connection& db) {
            auto stmt = db.prepare(sql);
            EXPECT_TRUE(stmt.has_value()) << sql;
            EXPECT_EQ(stmt->step().value(), sqlite::Step::row);
            auto text = stmt->text(0);
            if (text) return *text;
            return std::to_string(stmt->int64(0).value());
        })
        .value();
}

void exec(KnowledgeStore& store, const char* sql) {
    // Two results are nested here: the outer one tells whether the lock could be used, the inner
    // one whether the SQL ran.
    ASSERT_TRUE(store.connection.with([&](sqlite::Connection& db) { return db.exec(sql); })->has_value())
        << sql;
}

TEST(KnowledgeStore, DefaultPathFollowsDataDirThenHomeThenTemp) {
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        std::string expected;
    };
    // Values are trimmed, and a blank or non-UTF-8 data directory falls through to the home
    // folder. For HOME the two differ: blank leads straight to the temp folder, while "\xfe"
    // counts as unset and lets USERPROFILE step in.
    const Case cases[] = {
        {{{"TERNIVALDO_DATA_DIR", " /data\t"}, {"HOME", "/home/a"}}, "/data/knowledge.sqlite"},
        {{{"TERNIVALDO_DATA_DIR", "  "}, {"HOME", "/home/a"}}, "/home/a/.ternivaldo/knowledge.sqlite"},
        {{{"TERNIVALDO_DATA_DIR", "\xff"}, {"HOME", "/home/a"}}, "/home/a/.ternivaldo/knowledge.sqlite"},
        {{{"HOME", " /home/a "}}, "/home/a/.ternivaldo/knowledge.sqlite"},
        {{{"USERPROFILE", "/users/b"}}, "/users/b/.ternivaldo/knowledge.sqlite"},
        // A blank HOME means no user folder; USERPROFILE only stands in for an unset HOME.
        {{{"HOME", " "}, {"USERPROFILE", "/users/b"}}, "/tmp/ternivaldo/knowledge.sqlite"},
        {{{"HOME", "\xfe"}, {"USERPROFILE", "/users/b"}}, "/users/b/.ternivaldo/knowledge.sqlite"},
        {{{"TMPDIR", "/scratch"}}, "/scratch/ternivaldo/knowledge.sqlite"},
        {{}, "/tmp/ternivaldo/knowledge.sqlite"},
    };
    for (const auto& c : cases) {
        // The lookup reads the case's map, so the variables of the machine running the test play
        // no part.
        EXPECT_EQ(default_knowledge_db_path(fake_env(c.env)), c.expected) << c.expected;
    }
}

TEST(KnowledgeStore, MemoryIsSelectedByPathComponents) {
    // The path must consist of the one component ":memory:". Trailing slashes add none, but "./"
    // in front does, and a leading space is not trimmed.
    const std::pair<std::string_view, bool> cases[] = {
        {":memory:", true},    {":memory:/", true},    {":memory://", true},
        {"./:memory:", false}, {"a/:memory:", false},  {"/:memory:", false},
        {":memory:x", false},  {" :memory:", false},   {"k.sqlite", false},
    };
    for (auto [path, memory] : cases) EXPECT_EQ(is_memory_path(path), memory) << path;
}

TEST(KnowledgeStore, FileDatabaseIsWalWithForeignKeysAndSurvivesReopen) {
    testing::TempDir tmp;
    const auto path = tmp / "nested" / "deeper" / "knowledge.sqlite";
    {
        // The inner scope ends this store before the reopen, so what is read afterwards must come
        // from the file. Neither parent folder exists yet; opening has to create both.
        auto store = open_knowledge_store(path);
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_EQ((*store)->storage_mode, "file");
        EXPECT_EQ((*store)->db_path, path.string());
        EXPECT_EQ(query_text(**store, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(query_text(**store, "PRAGMA foreign_keys"), "1");
        // The item goes in first because foreign keys are enforced and the vector row refers to
        // it.
        exec(**store,
             "INSERT INTO evidence_items VALUES ('a','s','text','hello','m','v',0,1);"
             "INSERT INTO evidence_vectors VALUES ('a',1,x'0000803f');");
    }
    auto again = open_knowledge_store(path);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(query_text(**again, "SELECT content FROM evidence_items WHERE id = 'a'"), "hello");
    // SQLite does not keep this setting in the file, so every open has to turn it on again, unlike
    // WAL mode, which the file remembers.
    EXPECT_EQ(query_text(**again, "PRAGMA foreign_keys"), "1");
    // The cascade that re-ingest relies on: replacing the item drops its vector.
    exec(**again, "INSERT OR REPLACE INTO evidence_items VALUES ('a','s','text','new','m','v',0,2)");
    // OR REPLACE deletes the old row before inserting the new one, and the delete cascades to the
    // vector. With foreign keys off, the count would stay 1.
    EXPECT_EQ(query_text(**again, "SELECT COUNT(*) FROM evidence_vectors"), "0");
}

TEST(KnowledgeStore, MemoryDatabaseHasNoPathAndStartsEmpty) {
    for (std::string_view name : {":memory:", ":memory:/"}) {
        auto store = open_knowledge_store(name);
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_EQ((*store)->storage_mode, "memory");
        EXPECT_FALSE((*store)->db_path.has_value());
        EXPECT_EQ(query_text(**store, "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(query_text(**store, "SELECT COUNT(*) FROM benchmark_runs"), "0");
    }
}

TEST(KnowledgeStore, EachOpenFailureCarriesItsPrefix) {
    testing::TempDir tmp;
    const auto blocker = tmp.write("blocker", "a file where a folder should be");
    const auto garbage = tmp.write("garbage.sqlite", std::string(4096, 'x'));
    struct Case {
        std::filesystem::path path;
        std::string prefix;
    };
    // Each case gets one step further: a file blocks the folder, then the unknown mode is refused
    // on open, then the garbage is noticed. SQLite reads a file's header late, so the third opens
    // and fails at the schema.
    const Case cases[] = {
        {blocker / "knowledge.sqlite", "create db dir failed for " + blocker.string() + ": "},
        {"file:k.sqlite?mode=bogus", "sqlite file open failed for file:k.sqlite?mode=bogus: "},
        {garbage, "sqlite schema init failed: "},
    };
    for (const auto& c : cases) {
        auto store = open_knowledge_store(c.path);
        ASSERT_FALSE(store.has_value()) << c.path;
        EXPECT_TRUE(store.error().starts_with(c.prefix)) << store.error();
        // The prefix alone is not enough; the cause must follow it.
        EXPECT_GT(store.error().size(), c.prefix.size()) << "the detail is missing: " << store.error();
    }
}

TEST(KnowledgeStore, APoisonedLockFailsEveryLaterOperation) {
    auto store = open_knowledge_memory();
    ASSERT_TRUE(store.has_value());
    EXPECT_THROW((void)(*store)->connection.with([](sqlite::Connection&) {
        throw std::runtime_error("escaped mid-operation");
    }), std::runtime_error);
    // Schema setup takes the same lock, so it reports the poisoning and does not touch the
    // connection.
    auto schema = init_knowledge_schema(**store);
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error(), "sqlite lock poisoned");
}

}  // namespace
}  // namespace ternivaldo::knowledge
