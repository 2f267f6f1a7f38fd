// Keeps the search index exact with the database without a search ever taking the write
// connection. A file database has a watch connection of its own: its `PRAGMA data_version`
// moves with every commit of another connection, ours included, and the index is loaded there
// too, inside one read transaction, so each load knows the version it matches. A search checks
// that version and takes the index for reading in one step under the state's mutex, so no load
// or commit changes what it reads.
//
// Our own commits tell the index so. Inside the write transaction, where no other program can
// commit, the watch connection's version equal to the index's proves that the index holds the
// database as it was before our change; the writer's own version, which moves only with other
// programs' commits, unchanged from then until after the watch connection read the new version
// proves that the change the watch connection sees is ours alone. The index then takes the change
// in; otherwise the next search loads it again.
//
// The load at open runs as background work, but lets anyone who waits for the state's mutex in
// before its next row: a search finishes the half-done load itself, at its own priority, and
// after a write's short bookkeeping the background goes on with it.
//
//   search:  search_index(store, request)
//   writes:  IndexedCommit commit(state, db);  ... commit.finish(tx, apply) ...
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/common/sqlite.hpp"
#include "core/knowledge/search_index.hpp"
#include "core/knowledge/store.hpp"

namespace ternivaldo::knowledge {

struct ParkedLoad;

// A hold on IndexState::mutex; the functions that need it take it as proof.
using IndexLock = std::unique_lock<std::mutex>;

class IndexState {
public:
    IndexState();
    ~IndexState();
    IndexState(const IndexState&) = delete;
    IndexState& operator=(const IndexState&) = delete;

    // Held for version checks and commit bookkeeping (both short) and for a load.
    std::mutex mutex;
    std::condition_variable settled_cv;
    std::uint64_t settled = 0;  // commits of ours told so far
    int committing = 0;         // commits of ours between their write and their telling
    std::optional<sqlite::Connection> watch;  // none for an in-memory database (no other writer)
    // Threads about to wait for `mutex`, but for the background load: the load lets them in.
    std::atomic<int> waiting{0};
    std::condition_variable waiters_gone;
    std::unique_ptr<ParkedLoad> parked;  // a load begun in the background, not yet finished
    std::atomic<std::uint64_t> loads{0};  // loads begun
    // See SearchIndex: SIZE_MAX but in tests.
    std::atomic<std::size_t> byte_limit{SIZE_MAX};
    // Tests only: called on the loading thread before each row a load reads, under `mutex`.
    std::function<void()> before_load_row;

    // Searches read the index shared; loads and ingests change it alone, also under `mutex`.
    std::shared_mutex data_mutex;
    std::optional<SearchIndex> index;  // none until loaded, and after a drop

    // The watch version the index matches; none: load first. Only under `mutex`.
    const std::optional<std::int64_t>& synced(const IndexLock& held) const;
    void set_synced(const IndexLock& held, std::optional<std::int64_t> version);

private:
    std::optional<std::int64_t> synced_;
};

// Loads the index as background work at open; it gives the load over to whoever waits for
// the index meanwhile, and leaves a load that failed for the first search to report.
void load_index_in_background(KnowledgeStore& store);

// The hits of the index, once it matches the database (loading it when it may not); waits for
// a commit of ours that is being told, never for the write connection of a file database. An
// allocation failure is an error.
std::expected<std::vector<EvidenceHit>, std::string> search_index(KnowledgeStore& store,
                                                                 const EvidenceSearchRequest& request);

// One write transaction of ours told to the index. Made inside the transaction, after its
// writes; finish() commits and tells the index (applying `apply` to it when the change is
// proved to be ours alone). Dropped without finish(), nothing was committed and the index stays
// as it is; a commit that reached the file all the same moves the watch connection's version,
// and the next search loads the index again.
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
    // The index's version when it matched the database inside the transaction; none otherwise.
    std::optional<std::int64_t> base_;
    std::optional<std::int64_t> writer_before_;
    bool settled_ = false;
};

}  // namespace ternivaldo::knowledge
