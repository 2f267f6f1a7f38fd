// The in-memory search index: every evidence item as search returns it, its content lowered
// once, and its vector in a group of its length. Kept beside SQLite, never instead of it:
// loaded from the database, told of each committed ingest, and reloaded when another
// connection has changed the file. Its results are the ones of the row-by-row scan, bit for
// bit, in a fraction of the time.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/blocking_pool.hpp"
#include "core/common/sqlite.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/knowledge/vector_group.hpp"

namespace ternivaldo::knowledge {

class SearchIndex {
public:
    // Reads every item with the search query; an error is the text the scan would give.
    static std::expected<SearchIndex, std::string> load(sqlite::Connection& db);

    // Takes in an item that an ingest has just committed (`fields` without a score). False
    // when its row id does not follow the last one, so storage order would need a reload.
    bool add(EvidenceHit fields, std::string lowered, std::int64_t rowid, std::span<const float> vector);

    // The search's hits; `pool` (may be null) lends threads to a large scan.
    std::vector<EvidenceHit> search(const EvidenceSearchRequest& request, common::BlockingPool* pool) const;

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

    void append(Item item);
    VectorGroup& group_for(std::size_t dims, std::uint32_t& index);
    // Drops replaced items once they make up half the index.
    void compact_if_worth_it();

    std::vector<Item> items_;  // storage order, replaced items kept as not live
    std::vector<VectorGroup> groups_;
    std::unordered_map<std::string, std::size_t> by_id_;
    std::size_t replaced_ = 0;
};

// The index of one store and the data version of the write connection it matches.
struct IndexState {
    std::shared_mutex mutex;
    std::expected<SearchIndex, std::string> index = std::unexpected(std::string("not loaded"));
    std::optional<std::int64_t> data_version;  // none: load before the next search
};

// Makes the index match the database; `db` is the store's write connection, held by the
// caller, which keeps ingests out meanwhile. Its data version moves only when another
// connection commits, so the store's own ingests never force a reload.
std::expected<void, std::string> refresh_index(IndexState& state, sqlite::Connection& db);

// After a committed ingest, under the same hold of the write connection.
void index_ingest(IndexState& state, EvidenceHit fields, std::string lowered, std::int64_t rowid,
                  std::span<const float> vector);

// Searches the index as it stands (refresh first).
std::expected<std::vector<EvidenceHit>, std::string> search_index(IndexState& state, const EvidenceSearchRequest& request,
                                                                 common::BlockingPool* pool);

}  // namespace ternivaldo::knowledge
