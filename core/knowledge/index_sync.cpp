#include "core/knowledge/index_sync.hpp"

#include <cassert>
#include <chrono>
#include <new>
#include <shared_mutex>

namespace ternivaldo::knowledge {

// A load of the watch connection inside its own read transaction, and the version it matches.
// The statement goes before the transaction ends.
struct ParkedLoad {
    sqlite::Transaction read;
    SearchIndex::Load load;
    std::int64_t version = 0;
};

IndexState::IndexState() = default;
IndexState::~IndexState() = default;

const std::optional<std::int64_t>& IndexState::synced(const IndexLock& held) const {
    assert(held.owns_lock() && held.mutex() == &mutex);
    (void)held;
    return synced_;
}

void IndexState::set_synced(const IndexLock& held, std::optional<std::int64_t> version) {
    assert(held.owns_lock() && held.mutex() == &mutex);
    // Only a whole index matches a version.
    assert(!version || (index.has_value() && !parked));
    (void)held;
    synced_ = version;
}

namespace {

// How long a search waits for a commit of ours to be told before it loads the index instead:
// the telling is two version reads and one item, so this bound is never met in practice.
constexpr auto kTellBound = std::chrono::seconds(2);

std::expected<std::int64_t, std::string> data_version(sqlite::Connection& db) {
    auto stmt = db.prepare("PRAGMA data_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step != sqlite::Step::row) return std::unexpected(std::string("no data version"));
    return stmt->int64(0);
}

std::unexpected<std::string> search_failed(const std::string& why) {
    return std::unexpected(std::string(kSearchFailed) + why);
}

// Takes the state's mutex for work a person waits for: a background load holding it sees the
// wait before its next row and lets the caller in.
IndexLock lock_as_waiter(IndexState& state) {
    state.waiting.fetch_add(1);
    IndexLock held(state.mutex);
    if (state.waiting.fetch_sub(1) == 1) state.waiters_gone.notify_all();
    return held;
}

// Frees the old index (and a half-done load) before a new one is built, so a load never holds two.
void drop_index(IndexState& state, const IndexLock& held) {
    state.set_synced(held, std::nullopt);
    state.parked.reset();
    std::unique_lock data(state.data_mutex);
    state.index.reset();
}

void install(IndexState& state, const IndexLock& held, SearchIndex index, std::int64_t version) {
    {
        std::unique_lock data(state.data_mutex);
        state.index.emplace(std::move(index));
    }
    state.set_synced(held, version);
}

// Reads rows of `load` until its last one (true) or until `yield` holds (false).
std::expected<bool, std::string> read_rows(IndexState& state, SearchIndex::Load& load,
                                           const std::function<bool()>& yield) {
    return load.read([&] {
        if (state.before_load_row) state.before_load_row();
        return yield();
    });
}

bool never() { return false; }

// A failed allocation during a load is the load's error; nothing of it is kept.
template <class F>
std::expected<void, std::string> guard_load(IndexState& state, const IndexLock& held, F&& fn) {
    try {
        auto done = std::forward<F>(fn)();
        if (!done) drop_index(state, held);
        return done;
    } catch (const std::bad_alloc&) {
        drop_index(state, held);
        return std::unexpected(std::string(kIndexOutOfMemory));
    }
}

// Drops the index and begins loading the watch connection's view of the file into `parked`.
std::expected<void, std::string> begin_watch_load(IndexState& state, const IndexLock& held) {
    return guard_load(state, held, [&]() -> std::expected<void, std::string> {
        drop_index(state, held);
        ++state.loads;
        sqlite::Connection& db = *state.watch;
        auto read = sqlite::Transaction::begin_read(db);
        if (!read) return search_failed(read.error());
        auto version = data_version(db);
        if (!version) return search_failed(version.error());
        auto load = SearchIndex::Load::begin(db, state.byte_limit);
        if (!load) return std::unexpected(std::move(load.error()));
        state.parked = std::make_unique<ParkedLoad>(std::move(*read), std::move(*load), *version);
        return {};
    });
}

// Reads the parked load on and installs the index at its last row; false when `yield` held first
// (the load stays parked).
std::expected<bool, std::string> read_parked(IndexState& state, const IndexLock& held,
                                             const std::function<bool()>& yield) {
    bool done = false;
    auto read = guard_load(state, held, [&]() -> std::expected<void, std::string> {
        auto last = read_rows(state, state.parked->load, yield);
        if (!last) return std::unexpected(std::move(last.error()));
        if (!*last) return {};
        auto index = std::move(state.parked->load).take();
        const std::int64_t version = state.parked->version;
        state.parked.reset();  // ends the read transaction
        install(state, held, std::move(index), version);
        done = true;
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return done;
}

// An in-memory database loads on its one connection, which the caller holds.
std::expected<void, std::string> load_memory(IndexState& state, const IndexLock& held, sqlite::Connection& db) {
    return guard_load(state, held, [&]() -> std::expected<void, std::string> {
        drop_index(state, held);
        ++state.loads;
        auto load = SearchIndex::Load::begin(db, state.byte_limit);
        if (!load) return std::unexpected(std::move(load.error()));
        if (auto last = read_rows(state, *load, never); !last) return std::unexpected(std::move(last.error()));
        install(state, held, std::move(*load).take(), 0);
        return {};
    });
}

// A search's hold on the index, taken with the check that it matches: no load or commit
// changes it until the search lets go. Every writer of the index holds the state's mutex, so
// under it the shared lock is granted at once.
struct IndexRead {
    std::shared_lock<std::shared_mutex> lock;
    const SearchIndex* index = nullptr;
};

IndexRead hold(IndexState& state, const IndexLock& held) {
    assert(state.synced(held) && state.index);
    (void)held;
    return {std::shared_lock(state.data_mutex), &*state.index};
}

std::expected<IndexRead, std::string> read_file_index(IndexState& state) {
    IndexLock held = lock_as_waiter(state);
    // A load this search began covers every commit that had ended before it began.
    bool own_load = false;
    for (;;) {
        if (state.parked) {
            if (auto read = read_parked(state, held, never); !read) return std::unexpected(std::move(read.error()));
            if (own_load) return hold(state, held);
        }
        auto version = data_version(*state.watch);
        if (!version) return search_failed(version.error());
        if (state.synced(held) == *version) return hold(state, held);
        // The change may be a commit of ours that is being told: look again once it is.
        if (state.committing > 0) {
            const auto seen = state.settled;
            if (state.settled_cv.wait_for(held, kTellBound, [&] { return state.settled != seen; })) continue;
        }
        if (auto began = begin_watch_load(state, held); !began) return std::unexpected(std::move(began.error()));
        own_load = true;
    }
}

std::expected<IndexRead, std::string> read_memory_index(KnowledgeStore& store) {
    IndexState& state = *store.index;
    {
        IndexLock held = lock_as_waiter(state);
        if (state.synced(held)) return hold(state, held);
    }
    // No other program reaches a private in-memory database, and its one connection never
    // waits for a lock: the load takes it.
    using Result = std::expected<IndexRead, std::string>;
    return or_poisoned(store.connection.with([&](sqlite::Connection& db) -> Result {
        IndexLock held = lock_as_waiter(state);
        if (!state.synced(held)) {
            if (auto loaded = load_memory(state, held, db); !loaded) return std::unexpected(std::move(loaded.error()));
        }
        return hold(state, held);
    }), kLockPoisoned);
}

}  // namespace

void load_index_in_background(KnowledgeStore& store) {
    IndexState& state = *store.index;
    // An in-memory database is empty at open: its first search loads it at no cost.
    if (!state.watch) return;
    IndexLock held(state.mutex);
    auto version = data_version(*state.watch);
    if (!version || state.synced(held) == *version || state.committing > 0 || state.parked) return;
    if (!begin_watch_load(state, held)) return;
    const auto someone_waits = [&] { return state.waiting.load(std::memory_order_relaxed) > 0; };
    // Once a waiter has had the mutex, the load goes on here unless a search finished it.
    while (state.parked) {
        auto read = read_parked(state, held, someone_waits);
        if (!read || *read) return;
        state.waiters_gone.wait(held, [&] { return state.waiting.load() == 0; });
    }
}

std::expected<std::vector<EvidenceHit>, std::string> search_index(KnowledgeStore& store,
                                                                 const EvidenceSearchRequest& request) {
    auto read = store.index->watch ? read_file_index(*store.index) : read_memory_index(store);
    if (!read) return std::unexpected(std::move(read.error()));
    try {
        return read->index->search(request, store.pool.get());
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kIndexOutOfMemory));
    }
}

IndexedCommit::IndexedCommit(IndexState& state, sqlite::Connection& writer) : state_(state), writer_(writer) {
    const IndexLock held = lock_as_waiter(state_);
    const auto& synced = state_.synced(held);
    if (!state_.watch) {
        base_ = synced;
    } else if (synced) {
        // Inside the write transaction: no other program can commit until ours has.
        auto now = data_version(*state_.watch);
        auto before = data_version(writer_);
        if (now && before && *now == *synced) {
            base_ = synced;
            writer_before_ = *before;
        }
    }
    ++state_.committing;
}

IndexedCommit::~IndexedCommit() {
    if (!settled_) settle(false, nullptr);
}

std::expected<void, std::string> IndexedCommit::finish(sqlite::Transaction& tx,
                                                       const std::function<bool(SearchIndex&)>& apply) {
    auto done = tx.commit();
    settle(done.has_value(), &apply);
    return done;
}

void IndexedCommit::settle(bool committed, const std::function<bool(SearchIndex&)>* apply) {
    assert(!settled_);
    settled_ = true;
    const IndexLock held = lock_as_waiter(state_);
    assert(state_.committing > 0);
    // A write that did not commit changed nothing the index holds.
    if (committed) {
        try {
            // The version the index matches with the change taken in; none: load again.
            std::optional<std::int64_t> now;
            if (base_ && state_.synced(held) == base_) {
                if (!state_.watch) {
                    now = base_;
                } else {
                    // The writer's version unchanged through this commit and past the watch
                    // connection's read: no other program committed in between.
                    auto seen = data_version(*state_.watch);
                    auto after = data_version(writer_);
                    if (seen && after && *after == *writer_before_) now = *seen;
                }
            }
            if (now && apply != nullptr && *apply) {
                std::unique_lock data(state_.data_mutex);
                if (!(*apply)(*state_.index)) now.reset();
            }
            state_.set_synced(held, now);
        } catch (const std::bad_alloc&) {
            drop_index(state_, held);
        }
    }
    --state_.committing;
    ++state_.settled;
    state_.settled_cv.notify_all();
}

}  // namespace ternivaldo::knowledge
