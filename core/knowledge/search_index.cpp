#include "core/knowledge/search_index.hpp"

#include <algorithm>
#include <new>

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
// Below this many dead items a rebuild is not considered, so small stores are not rebuilt over and
// over.
constexpr std::size_t kCompactAfter = 1024;

// Division rounded up: 2049 units at 1024 per part give 3 parts, and 0 units give none.
std::size_t parts_for(std::size_t units, std::size_t per_part) { return (units + per_part - 1) / per_part; }

// Ranking carries only score and position; the full hits are copied after the merge, for the
// winners alone.
struct NoPayload {};

}  // namespace

std::expected<SearchIndex::Load, std::string> SearchIndex::Load::begin(sqlite::Connection& db,
                                                                     const std::atomic<std::size_t>& limit) {
    SearchIndex index(limit);
    // Sized once from the count: a vector grown by doubling would briefly hold half as much
    // again beside itself, and keep the slack.
    if (auto count = db.prepare("SELECT COUNT(*) FROM evidence_items");
        count && count->step().value_or(sqlite::Step::done) == sqlite::Step::row) {
        const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(0, count->int64(0).value_or(0)));
        index.charge(rows * (sizeof(Item) + 2 * sizeof(void*)));  // the items and the id table's buckets
        index.items_.reserve(rows);
        index.by_id_.reserve(rows);
    }
    auto stmt = db.prepare(kSearchRowsQuery);
    if (!stmt) return std::unexpected("sqlite prepare search failed: " + stmt.error());
    return Load(std::move(index), std::move(*stmt));
}

std::expected<bool, std::string> SearchIndex::Load::read(const std::function<bool()>& stop) {
    for (;; first_ = false) {
        if (stop()) return false;
        auto step = rows_.step();
        if (!step) {
            return std::unexpected(std::string(first_ ? kSearchFailed : "sqlite row decode failed: ") + step.error());
        }
        if (*step == sqlite::Step::done) return true;
        auto row = read_search_row(rows_, true);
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
        const auto blob = row->has_vector ? row->vector_blob.first(row->vector_blob.size() / 4 * 4)
                                          : std::span<const std::byte>();
        index_.append(std::move(item), {}, blob);
    }
}

// The item's texts, and the copy of its id that keys the id table.
std::size_t SearchIndex::item_bytes(const Item& item) {
    const EvidenceHit& f = item.fields;
    return f.id.capacity() + f.source_id.capacity() + f.modality.capacity() + f.content.capacity() +
           f.model_id.capacity() + f.model_version.capacity() + item.lowered.capacity() + f.id.size();
}

void SearchIndex::charge(std::size_t bytes) {
    const std::size_t limit = limit_->load(std::memory_order_relaxed);
    if (bytes_ > limit || bytes > limit - bytes_) throw std::bad_alloc();
    bytes_ += bytes;
}

std::uint32_t SearchIndex::group_for(std::size_t dims) {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (groups_[g].dims() == dims) return static_cast<std::uint32_t>(g);
    }
    groups_.emplace_back(dims);
    return static_cast<std::uint32_t>(groups_.size() - 1);
}

// Either `vector` or `blob` holds the item's components (both empty: no vector).
void SearchIndex::append(Item item, std::span<const float> vector, std::span<const std::byte> blob) {
    const std::size_t dims = vector.empty() ? blob.size() / 4 : vector.size();
    std::size_t cost = item_bytes(item);
    if (items_.size() == items_.capacity()) cost += items_.capacity() * sizeof(Item);
    if (dims > 0) {
        item.group = group_for(dims);
        cost += groups_[item.group].bytes_to_append();
    }
    charge(cost);
    if (dims > 0) {
        VectorGroup& group = groups_[item.group];
        item.slot = static_cast<std::uint32_t>(vector.empty() ? group.append_blob(blob) : group.append(vector));
    }
    auto [it, inserted] = by_id_.try_emplace(item.fields.id, items_.size());
    if (!inserted) {
        items_[it->second].live = false;
        ++replaced_;
        it->second = items_.size();
    }
    items_.push_back(std::move(item));
}

bool SearchIndex::add(EvidenceHit fields, std::string lowered, std::int64_t rowid, std::span<const float> vector) {
    if (auto held = by_id_.find(fields.id); held != by_id_.end() && items_[held->second].rowid == rowid) return true;
    if (!items_.empty() && rowid <= items_.back().rowid) return false;
    Item item;
    item.fields = std::move(fields);
    item.fields.score = 0;
    item.lowered = std::move(lowered);
    item.rowid = rowid;
    append(std::move(item), vector, {});
    compact_if_worth_it();
    return true;
}

void SearchIndex::compact_if_worth_it() {
    if (replaced_ < kCompactAfter || replaced_ * 2 < live()) return;
    // Live items keep their storage order, and within a group their slots keep theirs, so every
    // move goes to a place at or before its own.
    std::vector<std::size_t> next_slot(groups_.size(), 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        Item& item = items_[i];
        if (!item.live) {
            bytes_ -= std::min(bytes_, item_bytes(item));
            continue;
        }
        if (item.group != kNoGroup) {
            const std::size_t to = next_slot[item.group]++;
            groups_[item.group].move_slot(item.slot, to);
            item.slot = static_cast<std::uint32_t>(to);
        }
        if (kept != i) items_[kept] = std::move(item);
        by_id_.find(items_[kept].fields.id)->second = kept;
        ++kept;
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        const std::size_t before = groups_[g].bytes();
        groups_[g].truncate(next_slot[g]);
        bytes_ -= std::min(bytes_, before - groups_[g].bytes());
    }
    replaced_ = 0;
}

// Runs in two rounds on the pool: the first fills the vector and text scores, the second blends
// and ranks them. The second reads what the first wrote, so they cannot be joined into one. The
// caller must hold the state's lock for the whole call, since items and groups are read without
// further locking.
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
        // A part is about 262144 floats, or some 256 vectors of 1024 dimensions. The floor of 1
        // covers vectors so long that the division gives 0, which parts_for would then divide by.
        blocks_per_part = std::max<std::size_t>(1, kFloatsPerPart / (group->dims() * kLanes));
        vector_parts = parts_for(group->blocks(), blocks_per_part);
        query_sq = sum_of_squares(query);
    }
    std::vector<float> text_scores;
    // A blank query scores 0 on every text, so the text work is skipped and the ranking below uses
    // 0 directly.
    const std::size_t text_parts = lexical.empty() ? 0 : parts_for(items_.size(), kItemsPerPart);
    if (text_parts > 0) text_scores.resize(items_.size());
    // Parts write to separate ranges of arrays sized beforehand, so they need no lock between
    // them.
    common::run_parts(pool, vector_parts + text_parts, [&](std::size_t part) {
        if (part < vector_parts) {
            group->score(query, query_sq, part * blocks_per_part,
                         std::min(group->blocks(), (part + 1) * blocks_per_part), vector_scores.data());
            return;
        }
        // Text parts are numbered after the vector parts: with 3 vector parts, part 4 becomes text
        // part 1 and covers rows 1024 to 2047.
        part -= vector_parts;
        const std::size_t end = std::min(items_.size(), (part + 1) * kItemsPerPart);
        for (std::size_t row = part * kItemsPerPart; row < end; ++row) {
            if (items_[row].live) text_scores[row] = lexical.score_lowered(items_[row].lowered);
        }
    });

    // Each part keeps its own best k; merged below in the same order.
    const std::size_t parts = parts_for(items_.size(), kRankItemsPerPart);
    // An item in the overall best k is also in the best k of its own part, so dropping the rest of
    // each part loses nothing.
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
    // Sorts at most k entries per part, so 5 parts with k = 50 means up to 250 entries, however
    // many items there are.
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

}  // namespace ternivaldo::knowledge
