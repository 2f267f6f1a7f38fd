// The knowledge database: one SQLite file per user (or a private in-memory database), opened
// once at gateway start and shared by every knowledge and benchmark operation. Writes go
// one at a time through the one write connection; reads of a file database take connections
// of their own, and searches read the in-memory index kept beside the file.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/env.hpp"
#include "core/common/poisonable_lock.hpp"
#include "core/common/sqlite.hpp"

namespace ternivaldo::common {
class BlockingPool;
}

namespace ternivaldo::knowledge {

inline constexpr std::string_view kLockPoisoned = "sqlite lock poisoned";
inline constexpr std::string_view kStorageFile = "file";
inline constexpr std::string_view kStorageMemory = "memory";
// How long a connection waits for another program's lock on the file.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

class IndexState;
class ReaderConnections;
class WriterQueue;

struct KnowledgeStore {
    KnowledgeStore(std::optional<std::string> path, std::string_view mode, sqlite::Connection db,
                   std::shared_ptr<common::BlockingPool> threads);

    std::optional<std::string> db_path;  // absent for an in-memory database
    std::string storage_mode;            // kStorageFile or kStorageMemory
    // The write connection; it also reads for an in-memory database, which has no other.
    PoisonableLock<sqlite::Connection> connection;
    std::shared_ptr<common::BlockingPool> pool;  // may be null: work then runs on the caller
    std::shared_ptr<IndexState> index;
    std::shared_ptr<ReaderConnections> readers;  // null for an in-memory database
    // The gateway's writes wait here for the write connection, in order, off the pool.
    std::shared_ptr<WriterQueue> writes;
    // How long a write may wait for another program's lock, counted from when it was asked
    // for: the time it waited behind our own writes counts too. kBusyTimeout but in tests.
    std::chrono::milliseconds write_wait = kBusyTimeout;
};

using KnowledgeStoreHandle = std::shared_ptr<KnowledgeStore>;

// TERNIVALDO_DATA_DIR, else the user's folder's ".ternivaldo", else the temporary folder's
// "ternivaldo"; the file in each is "knowledge.sqlite".
std::filesystem::path default_knowledge_db_path(const EnvLookup& env = process_env);

// The folder that default_knowledge_db_path falls back to under the temporary folder.
std::filesystem::path knowledge_temp_fallback_dir(const EnvLookup& env = process_env);

// ":memory:" (compared as a path) opens a private in-memory database, anything else a file.
// With a pool, the search index is loaded there at once (the first search waits for it) and
// large searches spread over its threads; without one, the first search loads it.
std::expected<KnowledgeStoreHandle, std::string> open_knowledge_store(
    const std::filesystem::path& path, std::shared_ptr<common::BlockingPool> pool = {});
std::expected<KnowledgeStoreHandle, std::string> open_knowledge_file(
    const std::filesystem::path& path, std::shared_ptr<common::BlockingPool> pool = {});
std::expected<KnowledgeStoreHandle, std::string> open_knowledge_memory(std::shared_ptr<common::BlockingPool> pool = {});
std::expected<void, std::string> init_knowledge_schema(KnowledgeStore& store);

// Runs a read-only operation with a connection: one of its own for a file database, the write
// connection otherwise. A poisoned store runs nothing.
template <class T, class F>
std::expected<T, std::string> read_knowledge(KnowledgeStore& store, std::string_view prefix, F&& fn);

// Runs a write with the write connection, which waits for another program's lock at most
// until `write_wait` after `asked_at`; a failed allocation inside it is an error with `prefix`.
// A poisoned store runs nothing.
template <class T, class F>
std::expected<T, std::string> write_knowledge(KnowledgeStore& store, std::string_view prefix,
                                              std::chrono::steady_clock::time_point asked_at, F&& fn);

// Runs an operation that fails with a text; a failed allocation inside it is one more such
// failure, `prefix` and "out of memory", so it never leaves a lock as an exception and breaks it.
template <class T, class F>
std::expected<T, std::string> guard_allocation(std::string_view prefix, F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(prefix) + "out of memory");
    }
}

bool is_memory_path(const std::filesystem::path& path);

// The lock wait of one write: until `deadline` (none once it passed), then kBusyTimeout again.
class LockWait {
public:
    LockWait(sqlite::Connection& db, std::chrono::steady_clock::time_point deadline);
    ~LockWait();
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;

private:
    sqlite::Connection& db_;
};

}  // namespace ternivaldo::knowledge

#include "core/knowledge/readers.hpp"

namespace ternivaldo::knowledge {

template <class T, class F>
std::expected<T, std::string> read_knowledge(KnowledgeStore& store, std::string_view prefix, F&& fn) {
    if (store.connection.poisoned()) return std::unexpected(std::string(kLockPoisoned));
    auto guarded = [&](sqlite::Connection& db) { return guard_allocation<T>(prefix, [&] { return fn(db); }); };
    if (!store.readers) return or_poisoned(store.connection.with(guarded), kLockPoisoned);
    return guard_allocation<T>(prefix, [&]() -> std::expected<T, std::string> {
        auto lease = store.readers->acquire();
        if (!lease) return std::unexpected(std::move(lease.error()));
        return guarded(lease->connection());
    });
}

template <class T, class F>
std::expected<T, std::string> write_knowledge(KnowledgeStore& store, std::string_view prefix,
                                              std::chrono::steady_clock::time_point asked_at, F&& fn) {
    return or_poisoned(store.connection.with([&](sqlite::Connection& db) -> std::expected<T, std::string> {
        const LockWait wait(db, asked_at + store.write_wait);
        return guard_allocation<T>(prefix, [&] { return fn(db); });
    }), kLockPoisoned);
}

}  // namespace ternivaldo::knowledge
