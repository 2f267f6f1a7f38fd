#include "core/knowledge/search_index.hpp"

#include <algorithm>
#include <mutex>

#include "core/common/run_parts.hpp"
#include "core/common/text.hpp"
#include "core/knowledge/search_rows.hpp"
#include "core/knowledge/top_k.hpp"

namespace ternivaldo::knowledge {

namespace {

// Work per part of a parallel scan: small enough to spread a 10k-item store over every
// pool thread, large enough that taking a part costs nothing next to doing it.
constexpr std::size_t kFloatsPerPart = 1 << 18;
constexpr std::size_t kItemsPerPart = 1024;      // texts searched
constexpr std::size_t kRankItemsPerPart = 2048;  // scores blended and ranked
constexpr std::size_t kCompactAfter = 1024;

std::size_t parts_for(std::size_t units, std::size_t per_part) { return (units + per_part - 1) / per_part; }

std::expected<std::int64_t, std::string> read_data_version(sqlite::Connection& db) {
    auto stmt = db.prepare("PRAGMA data_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step != sqlite::Step::row) return std::unexpected(std::string("no data version"));
    return stmt->int64(0);
}

struct NoPayload {};

}  // namespace

std::expected<SearchIndex, std::string> SearchIndex::load(sqlite::Connection& db) {
    auto stmt = db.prepare(kSearchRowsQuery);
    if (!stmt) return std::unexpected("sqlite prepare search failed: " + stmt.error());
    SearchIndex index;
    for (bool first = true;; first = false) {
        auto step = stmt->step();
        if (!step) {
            return std::unexpected((first ? "sqlite query search failed: " : "sqlite row decode failed: ") +
                                   step.error());
        }
        if (*step == sqlite::Step::done) break;
        auto row = read_search_row(*stmt, true);
        if (!row) return std::unexpected("sqlite row decode failed: " + row.error());
        Item item;
        item.fields.id = row->id;
        item.fields.source_id = row->source_id;
        item.fields.modality = row->modality;
        item.fields.content = row->content;
        item.fields.model_id = row->model_id;
        item.fields.model_version = row->model_version;
        item.fields.simulated = row->simulated != 0;
        item.fields.created_at = row->created_at;
        item.lowered = common::to_lower(row->content);
        item.rowid = row->rowid;
        // A blob shorter than one float scores like no vector at all against any query.
        if (const std::size_t dims = row->vector_blob.size() / 4; row->has_vector && dims > 0) {
            std::uint32_t group = kNoGroup;
            item.slot = static_cast<std::uint32_t>(index.group_for(dims, group).append_blob(row->vector_blob));
            item.group = group;
        }
        index.append(std::move(item));
    }
    return index;
}

VectorGroup& SearchIndex::group_for(std::size_t dims, std::uint32_t& index) {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (groups_[g].dims() == dims) {
            index = static_cast<std::uint32_t>(g);
            return groups_[g];
        }
    }
    index = static_cast<std::uint32_t>(groups_.size());
    return groups_.emplace_back(dims);
}

void SearchIndex::append(Item item) {
    auto [it, inserted] = by_id_.try_emplace(item.fields.id, items_.size());
    if (!inserted) {
        items_[it->second].live = false;
        ++replaced_;
        it->second = items_.size();
    }
    items_.push_back(std::move(item));
}

bool SearchIndex::add(EvidenceHit fields, std::string lowered, std::int64_t rowid, std::span<const float> vector) {
    if (!items_.empty() && rowid <= items_.back().rowid) return false;
    Item item;
    item.fields = std::move(fields);
    item.fields.score = 0;
    item.lowered = std::move(lowered);
    item.rowid = rowid;
    if (!vector.empty()) {
        std::uint32_t group = kNoGroup;
        item.slot = static_cast<std::uint32_t>(group_for(vector.size(), group).append(vector));
        item.group = group;
    }
    append(std::move(item));
    compact_if_worth_it();
    return true;
}

void SearchIndex::compact_if_worth_it() {
    if (replaced_ < kCompactAfter || replaced_ * 2 < items_.size()) return;
    std::vector<Item> old_items = std::move(items_);
    std::vector<VectorGroup> old_groups = std::move(groups_);
    items_.clear();
    groups_.clear();
    by_id_.clear();
    items_.reserve(old_items.size() - replaced_);
    replaced_ = 0;
    for (auto& item : old_items) {
        if (!item.live) continue;
        if (item.group != kNoGroup) {
            const auto vector = old_groups[item.group].row(item.slot);
            std::uint32_t group = kNoGroup;
            item.slot = static_cast<std::uint32_t>(group_for(vector.size(), group).append(vector));
            item.group = group;
        }
        append(std::move(item));
    }
}

std::vector<EvidenceHit> SearchIndex::search(const EvidenceSearchRequest& request, common::BlockingPool* pool) const {
    const LexicalQuery lexical(request.query_text);
    const bool with_vector = !request.query_vector.empty();
    const std::size_t k = clamp_top_k(request.top_k);
    const std::span<const float> query(request.query_vector);

    // Only the group whose length matches the query scores vectors; every other row's vector
    // part is 0.
    const VectorGroup* group = nullptr;
    std::uint32_t matching = kNoGroup;
    if (with_vector) {
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            if (groups_[g].dims() == query.size()) matching = static_cast<std::uint32_t>(g);
        }
        if (matching != kNoGroup) group = &groups_[matching];
    }

    // Vector blocks and text ranges as one set of parts: the memory-bound vector work and the
    // compute-bound text work overlap on the pool.
    std::vector<float> vector_scores;
    std::size_t blocks_per_part = 1;
    std::size_t vector_parts = 0;
    float query_sq = 0.0f;
    if (group != nullptr) {
        vector_scores.resize(group->blocks() * kLanes);
        blocks_per_part = std::max<std::size_t>(1, kFloatsPerPart / (group->dims() * kLanes));
        vector_parts = parts_for(group->blocks(), blocks_per_part);
        query_sq = sum_of_squares(query);
    }
    std::vector<float> text_scores;
    const std::size_t text_parts = lexical.empty() ? 0 : parts_for(items_.size(), kItemsPerPart);
    if (text_parts > 0) text_scores.resize(items_.size());
    common::run_parts(pool, vector_parts + text_parts, [&](std::size_t part) {
        if (part < vector_parts) {
            group->score(query, query_sq, part * blocks_per_part,
                         std::min(group->blocks(), (part + 1) * blocks_per_part), vector_scores.data());
            return;
        }
        part -= vector_parts;
        const std::size_t end = std::min(items_.size(), (part + 1) * kItemsPerPart);
        for (std::size_t row = part * kItemsPerPart; row < end; ++row) {
            if (items_[row].live) text_scores[row] = lexical.score_lowered(items_[row].lowered);
        }
    });

    // Each part keeps its own best k; merged below in the same order.
    const std::size_t parts = parts_for(items_.size(), kRankItemsPerPart);
    std::vector<std::vector<TopK<NoPayload>::Entry>> best(parts);
    common::run_parts(pool, parts, [&](std::size_t part) {
        TopK<NoPayload> top(k);
        const std::size_t end = std::min(items_.size(), (part + 1) * kRankItemsPerPart);
        for (std::size_t row = part * kRankItemsPerPart; row < end; ++row) {
            const Item& item = items_[row];
            if (!item.live) continue;
            const float vector = group != nullptr && item.group == matching ? vector_scores[item.slot] : 0.0f;
            const float text = text_parts > 0 ? text_scores[row] : 0.0f;
            const Ranked rank{blend_score(with_vector, request.rerank, vector, text), row};
            if (top.admits(rank)) top.push(rank, {});
        }
        best[part] = top.take_sorted();
    });

    std::vector<Ranked> merged;
    for (const auto& part : best) {
        for (const auto& entry : part) merged.push_back(entry.rank);
    }
    std::sort(merged.begin(), merged.end(), ranked_better);
    if (merged.size() > k) merged.resize(k);
    std::vector<EvidenceHit> hits;
    hits.reserve(merged.size());
    for (const auto& rank : merged) {
        hits.push_back(items_[rank.row].fields);
        hits.back().score = rank.score;
    }
    return hits;
}

std::expected<void, std::string> refresh_index(IndexState& state, sqlite::Connection& db) {
    auto version = read_data_version(db);
    if (!version) return std::unexpected("sqlite query search failed: " + version.error());
    {
        std::shared_lock lock(state.mutex);
        if (state.data_version == *version) return {};
    }
    // Searches wait for the reload rather than answer from what another program replaced.
    std::unique_lock lock(state.mutex);
    state.data_version.reset();
    state.index = std::unexpected(std::string("not loaded"));
    state.index = SearchIndex::load(db);
    if (!state.index) return std::unexpected(state.index.error());
    state.data_version = *version;
    return {};
}

void index_ingest(IndexState& state, EvidenceHit fields, std::string lowered, std::int64_t rowid,
                  std::span<const float> vector) {
    std::unique_lock lock(state.mutex);
    if (!state.data_version || !state.index) return;  // the next search loads it all
    if (!state.index->add(std::move(fields), std::move(lowered), rowid, vector)) state.data_version.reset();
}

std::expected<std::vector<EvidenceHit>, std::string> search_index(IndexState& state, const EvidenceSearchRequest& request,
                                                                 common::BlockingPool* pool) {
    std::shared_lock lock(state.mutex);
    if (!state.index) return std::unexpected(state.index.error());
    return state.index->search(request, pool);
}

}  // namespace ternivaldo::knowledge
