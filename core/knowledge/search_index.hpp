// The in-memory search index: every evidence item as search returns it, its content lowered
// once, and its vector in a group of its length. Kept beside SQLite, never instead of it
// (index_sync.hpp keeps it exact). Its results are the ones of the row-by-row scan, bit for
// bit, in a fraction of the time.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/blocking_pool.hpp"
#include "core/common/sqlite.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/knowledge/vector_group.hpp"

namespace ternivaldo::knowledge {

// The answer to a request whose index work ran out of memory; the index is dropped and the
// next search loads it again.
inline constexpr std::string_view kIndexOutOfMemory = "knowledge index out of memory";
// The start of the answer to a search whose database could not be read; the reason follows.
inline constexpr std::string_view kSearchFailed = "sqlite query search failed: ";

class SearchIndex {
public:
    // `limit` caps what the index may hold (bytes, as bytes() counts them): growing past it
    // throws std::bad_alloc as a failed allocation would. It stays at SIZE_MAX outside tests.
    explicit SearchIndex(const std::atomic<std::size_t>& limit) : limit_(&limit) {}

    // Reads every item with the search query, sized from the row count first so that the load
    // never copies what it holds. Run it inside one read transaction, from begin() to the last
    // row; one thread may begin it and another read on (index_sync.cpp hands a background load
    // to a search that waits for it). An error is the text the scan would give; std::bad_alloc
    // goes to the caller.
    class Load;

    // Takes in an item that an ingest has just committed (`fields` without a score); an item
    // already held with the same row id (a load saw the commit) stays as it is. False when the
    // row id does not follow the last one, so storage order needs a reload. May throw
    // std::bad_alloc, leaving the index unfit for use.
    bool add(EvidenceHit fields, std::string lowered, std::int64_t rowid, std::span<const float> vector);

    // The search's hits; `pool` (may be null) lends threads to a large scan.
    std::vector<EvidenceHit> search(const EvidenceSearchRequest& request, common::BlockingPool* pool) const;

    std::size_t bytes() const { return bytes_; }
    std::size_t live() const { return items_.size() - replaced_; }
    std::size_t held() const { return items_.size(); }

private:
    static constexpr std::uint32_t kNoGroup = UINT32_MAX;

    struct Item {
        EvidenceHit fields;
        std::string lowered;
        std::int64_t rowid = 0;
        std::uint32_t group = kNoGroup;
        std::uint32_t slot = 0;
        bool live = true;
    };

    static std::size_t item_bytes(const Item& item);
    void charge(std::size_t bytes);
    void append(Item item, std::span<const float> vector, std::span<const std::byte> blob);
    std::uint32_t group_for(std::size_t dims);
    // Drops replaced items once they make up a third of what is held, sliding the live ones
    // down in place: the index holds at most 1.5 times its live items and needs no copy.
    void compact_if_worth_it();

    const std::atomic<std::size_t>* limit_;
    std::vector<Item> items_;  // storage order, replaced items kept as not live
    std::vector<VectorGroup> groups_;
    std::unordered_map<std::string, std::size_t> by_id_;
    std::size_t replaced_ = 0;
    std::size_t bytes_ = 0;
};

class SearchIndex::Load {
public:
    static std::expected<Load, std::string> begin(sqlite::Connection& db, const std::atomic<std::size_t>& limit);
    // Reads rows until the last one (true), or until `stop` holds before a row (false).
    std::expected<bool, std::string> read(const std::function<bool()>& stop);
    // The index, once read() gave true.
    SearchIndex take() && { return std::move(index_); }

private:
    Load(SearchIndex index, sqlite::Statement rows) : index_(std::move(index)), rows_(std::move(rows)) {}
    SearchIndex index_;
    sqlite::Statement rows_;
    bool first_ = true;
};

}  // namespace ternivaldo::knowledge
