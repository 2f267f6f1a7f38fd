// Keeps the search index exact with the database without a search ever taking the write
// connection. A file database has a watch connection of its own: its `PRAGMA data_version`
// moves with every commit of another connection, ours included, and the index is loaded there
// too, inside one read transaction, so each load knows the version it matches. Our own commits
// tell the index so: the writer reads its own data version inside the write transaction and
// again after the commit (it moves only with other programs' commits), which proves whether the
// change the watch connection sees next is ours alone. When it cannot be proved, the next
// search loads the index again.
//
//   search:  ensure_index(store) -> search_index(state, request, pool)
//   writes:  IndexedCommit commit(state, db);  ... commit.finish(tx, apply) ...
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/common/sqlite.hpp"
#include "core/knowledge/search_index.hpp"
#include "core/knowledge/store.hpp"

namespace ternivaldo::knowledge {

struct IndexState {
    // Held for version checks, commit bookkeeping (both short) and for a load.
    std::mutex mutex;
    std::condition_variable settled_cv;
    std::uint64_t settled = 0;           // commits of ours told so far
    std::atomic<int> committing{0};      // commits of ours between their write and their telling
    std::optional<sqlite::Connection> watch;  // none for an in-memory database (no other writer)
    std::optional<std::int64_t> synced;  // the watch version the index matches; none: load first
    std::int64_t writer_version = 0;     // the writer's data version when last read
    // See SearchIndex: SIZE_MAX but in tests.
    std::atomic<std::size_t> byte_limit{SIZE_MAX};

    // Searches read the index shared; loads and ingests change it alone.
    std::shared_mutex data_mutex;
    std::expected<SearchIndex, std::string> index = std::unexpected(std::string("not loaded"));
};

// Makes the index match the database, loading it when it may not; waits for a commit of ours
// that is being told, never for the write connection of a file database.
std::expected<void, std::string> ensure_index(KnowledgeStore& store);

// Searches the index as it stands (ensure_index first). An allocation failure is an error.
std::expected<std::vector<EvidenceHit>, std::string> search_index(IndexState& state,
                                                                 const EvidenceSearchRequest& request,
                                                                 common::BlockingPool* pool);

// The writer's data version, read on the write connection before the first commit.
std::expected<void, std::string> note_writer_version(IndexState& state, sqlite::Connection& writer);

// One write transaction of ours told to the index. Made inside the transaction, after its
// writes; finish() commits and tells the index (applying `apply` to it when the change is
// proved to be ours alone). Dropped without finish(), the index reloads before the next search.
class IndexedCommit {
public:
    IndexedCommit(IndexState& state, sqlite::Connection& writer);
    ~IndexedCommit();
    IndexedCommit(const IndexedCommit&) = delete;
    IndexedCommit& operator=(const IndexedCommit&) = delete;

    // The commit's error, if any. `apply` may throw std::bad_alloc: the index is dropped then.
    std::expected<void, std::string> finish(sqlite::Transaction& tx, const std::function<bool(SearchIndex&)>& apply);

private:
    void settle(bool committed, const std::function<bool(SearchIndex&)>* apply);

    IndexState& state_;
    sqlite::Connection& writer_;
    std::optional<std::int64_t> before_;
    bool settled_ = false;
};

}  // namespace ternivaldo::knowledge
