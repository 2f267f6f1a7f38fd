// Stored vectors of one length, laid out for scoring many rows at once: rows come in blocks
// of kLanes, interleaved by component, so that one SIMD lane accumulates one row's dot
// product in the same order, and with the same float operations, as the scalar formula.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace ternivaldo::knowledge {

inline constexpr std::size_t kLanes = 16;

class VectorGroup {
public:
    explicit VectorGroup(std::size_t dims) : dims_(dims) {}

    std::size_t dims() const { return dims_; }
    std::size_t size() const { return stored_sq_.size(); }
    std::size_t blocks() const { return (size() + kLanes - 1) / kLanes; }

    // Adds a row of dims() components; gives its slot.
    std::size_t append(std::span<const float> vector);
    // The same from a stored blob of dims() little-endian floats.
    std::size_t append_blob(std::span<const std::byte> blob);

    // The components of one slot, back in order.
    std::vector<float> row(std::size_t slot) const;

    // Cosine scores of the slots of blocks [first_block, end_block) against `query`
    // (dims() long, with its sum of squares), written to out[slot]. Lanes past size() are
    // scored too, as zero vectors, so `out` needs blocks() * kLanes entries.
    void score(std::span<const float> query, float query_sq, std::size_t first_block, std::size_t end_block,
               float* out) const;

private:
    float* start_slot();

    std::size_t dims_;
    std::vector<float> lanes_;      // blocks x dims x kLanes
    std::vector<float> stored_sq_;  // per slot
};

}  // namespace ternivaldo::knowledge
