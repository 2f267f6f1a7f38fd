// Stored vectors of one length, laid out for scoring many rows at once: rows come in blocks
// of kLanes, interleaved by component, so that one SIMD lane accumulates one row's dot
// product in the same order, and with the same float operations, as the scalar formula.
// Blocks live in chunks of a fixed size, so growing never copies what is stored and
// dropping rows gives whole chunks back.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace ternivaldo::knowledge {

inline constexpr std::size_t kLanes = 16;

class VectorGroup {
public:
    explicit VectorGroup(std::size_t dims);

    std::size_t dims() const { return dims_; }
    std::size_t size() const { return stored_sq_.size(); }
    std::size_t blocks() const { return (size() + kLanes - 1) / kLanes; }
    // What the group holds in memory, for the index's accounting.
    std::size_t bytes() const;
    // What one more row may cost: a whole chunk when the last one is full.
    std::size_t bytes_to_append() const;

    // Adds a row of dims() components; gives its slot.
    std::size_t append(std::span<const float> vector);
    // The same from a stored blob of dims() little-endian floats.
    std::size_t append_blob(std::span<const std::byte> blob);

    // Copies slot `from` over slot `to` (to <= from): compaction slides rows down in place.
    void move_slot(std::size_t from, std::size_t to);
    // Keeps the first `count` slots and frees the chunks past them.
    void truncate(std::size_t count);

    // Cosine scores of the slots of blocks [first_block, end_block) against `query`
    // (dims() long, with its sum of squares), written to out[slot]. Lanes past size() are
    // scored too and their results ignored, so `out` needs blocks() * kLanes entries.
    void score(std::span<const float> query, float query_sq, std::size_t first_block, std::size_t end_block,
               float* out) const;

private:
    float* lane(std::size_t slot);
    std::size_t chunk_floats() const { return blocks_per_chunk_ * dims_ * kLanes; }

    std::size_t dims_;
    std::size_t blocks_per_chunk_;
    std::vector<std::unique_ptr<float[]>> chunks_;
    std::vector<float> stored_sq_;  // per slot
};

}  // namespace ternivaldo::knowledge
