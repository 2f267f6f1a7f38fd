// The best k rows seen so far, by score (NaN last) and then storage order.
#pragma once
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/knowledge/scoring.hpp"

namespace ternivaldo::knowledge {

// A heap whose front is the weakest kept row, so a row that cannot make the cut costs one
// comparison; `Payload` travels with the row (what the caller needs to build its hit).
template <class Payload>
class TopK {
public:
    struct Entry {
        Ranked rank;
        Payload payload;
    };

    explicit TopK(std::size_t k) : k_(k) { entries_.reserve(k + 1); }

    bool admits(const Ranked& rank) const { return entries_.size() < k_ || ranked_better(rank, entries_.front().rank); }

    void push(const Ranked& rank, Payload payload) {
        entries_.push_back({rank, std::move(payload)});
        std::push_heap(entries_.begin(), entries_.end(), weaker_on_top);
        if (entries_.size() > k_) {
            std::pop_heap(entries_.begin(), entries_.end(), weaker_on_top);
            entries_.pop_back();
        }
    }

    // Best first; the heap is left empty.
    std::vector<Entry> take_sorted() {
        std::sort(entries_.begin(), entries_.end(), weaker_on_top);
        return std::move(entries_);
    }

private:
    static bool weaker_on_top(const Entry& a, const Entry& b) { return ranked_better(a.rank, b.rank); }

    std::size_t k_;
    std::vector<Entry> entries_;
};

}  // namespace ternivaldo::knowledge
