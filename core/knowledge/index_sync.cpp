#include "core/knowledge/index_sync.hpp"

#include <chrono>
#include <new>

namespace ternivaldo::knowledge {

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

// Frees the old index before the new one is built, so a load never holds two.
void drop_index(IndexState& state, std::string_view why) {
    state.synced.reset();
    std::unique_lock data(state.data_mutex);
    state.index = std::unexpected(std::string(why));
}

std::expected<void, std::string> install(IndexState& state, std::expected<SearchIndex, std::string> loaded,
                                         std::optional<std::int64_t> version) {
    std::unique_lock data(state.data_mutex);
    state.index = std::move(loaded);
    if (!state.index) return std::unexpected(state.index.error());
    state.synced = version;
    return {};
}

// Under state.mutex. A file database loads on the watch connection, in one read transaction
// whose data version is the one the index then matches; an in-memory one on its writer.
std::expected<void, std::string> reload(IndexState& state, sqlite::Connection& db) {
    drop_index(state, "not loaded");
    try {
        if (!state.watch) return install(state, SearchIndex::load(db, state.byte_limit), 0);
        if (auto begin = db.exec("BEGIN"); !begin) return search_failed(begin.error());
        struct EndRead {
            sqlite::Connection& db;
            ~EndRead() { (void)db.exec("COMMIT"); }
        } end_read{db};
        auto version = data_version(db);
        if (!version) return search_failed(version.error());
        return install(state, SearchIndex::load(db, state.byte_limit), *version);
    } catch (const std::bad_alloc&) {
        drop_index(state, kIndexOutOfMemory);
        return std::unexpected(std::string(kIndexOutOfMemory));
    }
}

}  // namespace

std::expected<void, std::string> ensure_index(KnowledgeStore& store) {
    IndexState& state = *store.index;
    if (!state.watch) {
        {
            std::lock_guard lock(state.mutex);
            if (state.synced) return {};
        }
        // No other program reaches a private in-memory database, and its one connection never
        // waits for a lock: the load takes it.
        using Result = std::expected<void, std::string>;
        return or_poisoned(store.connection.with([&](sqlite::Connection& db) -> Result {
            std::lock_guard lock(state.mutex);
            if (state.synced) return {};
            return reload(state, db);
        }), kLockPoisoned);
    }
    std::unique_lock lock(state.mutex);
    for (;;) {
        auto version = data_version(*state.watch);
        if (!version) return search_failed(version.error());
        if (state.synced == *version) return {};
        if (state.committing.load() == 0) return reload(state, *state.watch);
        // The change may be a commit of ours that is being told: look again once it is.
        const auto seen = state.settled;
        if (!state.settled_cv.wait_for(lock, kTellBound, [&] { return state.settled != seen; })) {
            return reload(state, *state.watch);
        }
    }
}

std::expected<std::vector<EvidenceHit>, std::string> search_index(IndexState& state,
                                                                 const EvidenceSearchRequest& request,
                                                                 common::BlockingPool* pool) {
    std::shared_lock lock(state.data_mutex);
    if (!state.index) return std::unexpected(state.index.error());
    try {
        return state.index->search(request, pool);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kIndexOutOfMemory));
    }
}

std::expected<void, std::string> note_writer_version(IndexState& state, sqlite::Connection& writer) {
    if (!state.watch) return {};
    auto version = data_version(writer);
    if (!version) return std::unexpected(std::move(version.error()));
    std::lock_guard lock(state.mutex);
    state.writer_version = *version;
    return {};
}

IndexedCommit::IndexedCommit(IndexState& state, sqlite::Connection& writer) : state_(state), writer_(writer) {
    // Inside the write transaction: no other program can commit until ours has.
    if (state_.watch) {
        if (auto version = data_version(writer_)) before_ = *version;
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
    settled_ = true;
    std::lock_guard lock(state_.mutex);
    // A write that did not commit changed nothing the index holds.
    if (committed) {
        try {
            bool ours_alone = state_.synced.has_value();
            std::optional<std::int64_t> now = 0;
            if (state_.watch) {
                auto seen = data_version(*state_.watch);
                auto after = data_version(writer_);
                // The writer's version moves only with other programs' commits: unchanged since it
                // was last read, through this commit and past the watch connection's read.
                ours_alone = ours_alone && seen && after && before_ && *before_ == state_.writer_version &&
                             *after == *before_;
                if (after) state_.writer_version = *after;
                now = seen ? std::optional<std::int64_t>(*seen) : std::nullopt;
            }
            if (ours_alone && apply != nullptr && *apply) {
                std::unique_lock data(state_.data_mutex);
                ours_alone = (*apply)(*state_.index);
            }
            if (ours_alone) state_.synced = now;
            else state_.synced.reset();
        } catch (const std::bad_alloc&) {
            drop_index(state_, kIndexOutOfMemory);
        }
    }
    --state_.committing;
    ++state_.settled;
    state_.settled_cv.notify_all();
}

}  // namespace ternivaldo::knowledge
