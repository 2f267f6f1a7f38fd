#include "core/knowledge/store.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/common/blocking_pool.hpp"
#include "core/common/text.hpp"
#include "core/knowledge/index_sync.hpp"
#include "core/knowledge/writer_queue.hpp"
#include "core/platform/private_folder.hpp"

namespace ternivaldo::knowledge {

namespace {

// Runs at each opening, so every statement must be harmless on a database that already has its
// tables. IF NOT EXISTS also means that an edited column here does not reach an existing table.
// evidence_items keeps SQLite's implicit row id beside its text key, and the search query reads
// that row id as storage order.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS evidence_items (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  modality TEXT NOT NULL,
  content TEXT NOT NULL,
  model_id TEXT NOT NULL,
  model_version TEXT NOT NULL,
  simulated INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS evidence_vectors (
  evidence_id TEXT PRIMARY KEY,
  dims INTEGER NOT NULL,
  vector_blob BLOB NOT NULL,
  FOREIGN KEY(evidence_id) REFERENCES evidence_items(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS benchmark_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  model_id TEXT NOT NULL,
  capability TEXT NOT NULL,
  backend TEXT NOT NULL,
  chip TEXT NOT NULL,
  ram_gb INTEGER NOT NULL,
  ttft_ms REAL NOT NULL,
  tokens_per_sec REAL NOT NULL,
  peak_memory_mb REAL NOT NULL,
  quality_score REAL,
  recorded_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kFileName = "knowledge.sqlite";

// A variable that is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> usable(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || !common::is_valid_utf8(*value)) return std::nullopt;
    auto trimmed = common::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A path's bytes need not be UTF-8, so the message carries a lossy copy, while the file itself is
// opened by the exact bytes.
std::string sqlite_failure(std::string_view prefix, const std::filesystem::path& path,
                           const std::string& detail) {
    return std::string(prefix) + common::lossy_utf8(path.native()) + ": " + detail;
}

// The schema, then the index load on the pool, so that the gateway answers meanwhile.
std::expected<KnowledgeStoreHandle, std::string> finish_open(KnowledgeStoreHandle store) {
    if (auto rc = init_knowledge_schema(*store); !rc) return std::unexpected(std::move(rc.error()));
    if (store->pool) {
        boost::asio::post(store->pool->executor(common::Urgency::background), [weak = std::weak_ptr<KnowledgeStore>(store)] {
            if (auto opened = weak.lock()) load_index_in_background(*opened);
        });
    }
    return store;
}

}  // namespace

// open_knowledge_file compares against this same path to recognise the fallback folder, so the two
// must not be built separately.
std::filesystem::path knowledge_temp_fallback_dir(const EnvLookup& env) {
    return temp_dir(env) / "ternivaldo";
}

std::filesystem::path default_knowledge_db_path(const EnvLookup& env) {
    // The folder is used as given, with no ".ternivaldo" below it: "/data" gives
    // "/data/knowledge.sqlite".
    if (auto dir = usable(env, "TERNIVALDO_DATA_DIR")) return std::filesystem::path(*dir) / kFileName;
    // A HOME that is set but blank means "no user folder"; USERPROFILE only stands in for a
    // HOME that is unset or not text.
    std::optional<std::string> user;
    if (auto home = env("HOME"); home && common::is_valid_utf8(*home)) {
        user = std::move(home);
    } else if (auto profile = env("USERPROFILE"); profile && common::is_valid_utf8(*profile)) {
        user = std::move(profile);
    }
    if (user) {
        // With HOME set to two spaces, user holds them, the trimmed text is empty and the
        // temporary folder is chosen, whatever USERPROFILE says.
        auto trimmed = common::trim(*user);
        if (!trimmed.empty()) return std::filesystem::path(trimmed) / ".ternivaldo" / kFileName;
    }
    return knowledge_temp_fallback_dir(env) / kFileName;
}

KnowledgeStore::KnowledgeStore(std::optional<std::string> path, std::string_view mode, sqlite::Connection db,
                               std::shared_ptr<common::BlockingPool> threads)
    : db_path(std::move(path)),
      storage_mode(mode),
      connection(std::move(db)),
      pool(std::move(threads)),
      index(std::make_shared<IndexState>()),
      writes(std::make_shared<WriterQueue>()) {}

LockWait::LockWait(sqlite::Connection& db, std::chrono::steady_clock::time_point deadline) : db_(db) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // No wait at all once the time is out: the write still goes ahead if the lock is free.
    (void)db_.busy_timeout(static_cast<int>(std::max(left, std::chrono::milliseconds(0)).count()));
}

LockWait::~LockWait() { (void)db_.busy_timeout(kBusyTimeout.count()); }

bool is_memory_path(const std::filesystem::path& path) {
    // Component comparison: separators collapse and inner "." parts drop out, but a leading
    // folder or "." keeps the path a file path.
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        // A trailing separator yields an empty last part, so ":memory:/" still counts as memory,
        // while "./:memory:" keeps two parts and names a file.
        if (part.empty()) continue;
        if (part == "." && !parts.empty()) continue;
        parts.push_back(part);
    }
    return parts.size() == 1 && parts.front() == ":memory:";
}

std::expected<KnowledgeStoreHandle, std::string> open_knowledge_store(
    const std::filesystem::path& path, std::shared_ptr<common::BlockingPool> pool) {
    if (is_memory_path(path)) return open_knowledge_memory(std::move(pool));
    return open_knowledge_file(path, std::move(pool));
}

std::expected<KnowledgeStoreHandle, std::string> open_knowledge_file(
    const std::filesystem::path& path, std::shared_ptr<common::BlockingPool> pool) {
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        std::string detail = ec ? ec.message() : std::string();
        if (!ec && parent == knowledge_temp_fallback_dir()) {
            if (auto safe = platform::ensure_private_folder(parent); !safe) detail = safe.error();
        }
        if (!detail.empty()) return std::unexpected(sqlite_failure("create db dir failed for ", parent, detail));
    }
    auto db = sqlite::Connection::open(path.native());
    if (!db) return std::unexpected(sqlite_failure("sqlite file open failed for ", path, db.error()));
    if (auto rc = db->busy_timeout(kBusyTimeout.count()); !rc) {
        return std::unexpected(sqlite_failure("sqlite busy_timeout failed for ", path, rc.error()));
    }
    // Debian's library leaves foreign keys off; the cascade on re-ingest needs them.
    if (auto rc = db->enable_foreign_keys(); !rc) {
        return std::unexpected(sqlite_failure("sqlite foreign_keys failed for ", path, rc.error()));
    }
    // No memory-mapped I/O: a file cut short by another program, or a failing disk read,
    // would end the process with SIGBUS instead of failing the one read.
    auto store = std::make_shared<KnowledgeStore>(common::lossy_utf8(path.native()), kStorageFile, std::move(*db),
                                                  std::move(pool));
    store->readers = std::make_shared<ReaderConnections>(path.string());
    // The index's own reader: it sees every commit to the file, and loads the index.
    auto watch = sqlite::Connection::open(path.native());
    if (!watch) return std::unexpected(sqlite_failure("sqlite file open failed for ", path, watch.error()));
    if (auto rc = watch->busy_timeout(kBusyTimeout.count()); !rc) {
        return std::unexpected(sqlite_failure("sqlite busy_timeout failed for ", path, rc.error()));
    }
    store->index->watch = std::move(*watch);
    return finish_open(std::move(store));
}

// Each opening of ":memory:" is a separate, empty database, so reader connections would not see
// its data and readers stays null. With no other connection to wait for, no busy time-out is set.
std::expected<KnowledgeStoreHandle, std::string> open_knowledge_memory(std::shared_ptr<common::BlockingPool> pool) {
    auto db = sqlite::Connection::open(":memory:");
    if (!db) return std::unexpected("sqlite memory open failed: " + db.error());
    if (auto rc = db->enable_foreign_keys(); !rc) {
        return std::unexpected("sqlite memory open failed: " + rc.error());
    }
    return finish_open(std::make_shared<KnowledgeStore>(std::nullopt, kStorageMemory, std::move(*db), std::move(pool)));
}

std::expected<void, std::string> init_knowledge_schema(KnowledgeStore& store) {
    using Result = std::expected<void, std::string>;
    // The callback's result carries a schema failure; or_poisoned adds the separate case of a
    // poisoned lock, reported as kLockPoisoned.
    return or_poisoned(store.connection.with([](sqlite::Connection& db) -> Result {
        if (auto rc = db.exec(kSchema); !rc) return std::unexpected("sqlite schema init failed: " + rc.error());
        return {};
    }), kLockPoisoned);
}

}  // namespace ternivaldo::knowledge
