/*
 * Stores equal-length vectors in interleaved blocks and computes their cosine scores against a
 * query. Appending writes a row's components kLanes floats apart and keeps its sum of squares, so
 * that scoring needs only the dot products from the blocks.
 */
#include "core/knowledge/vector_group.hpp"

#include <algorithm>
#include <cstring>

#include "core/knowledge/scoring.hpp"

// One build runs everywhere; on x86-64 Linux the dot-product loop is also built for wider
// registers and picked at load time. Lane arithmetic is plain IEEE multiply and add either way.
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__)
#define TERNIVALDO_LANE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define TERNIVALDO_LANE_CLONES
#endif

namespace ternivaldo::knowledge {

namespace {

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// Each block runs through the components in order, adding one product to all sixteen rows' sums at
// a time.
TERNIVALDO_LANE_CLONES
void dot_blocks(const float* lanes, const float* query, std::size_t dims, std::size_t blocks, float* out) {
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* p = lanes + b * dims * kLanes;
        Lanes dot = {};
        for (std::size_t d = 0; d < dims; ++d) {
            Lanes s;
            // Copied, not dereferenced, because a float vector's storage need not have the
            // alignment that Lanes requires.
            std::memcpy(&s, p + d * kLanes, sizeof s);
            dot += query[d] * s;
        }
        std::memcpy(out + b * kLanes, &dot, sizeof dot);
    }
}

}  // namespace

// With 3 dims, slot 18 is lane 2 of block 1: it starts at float 48 + 2 = 50 and continues at 66
// and 82. The pointer holds only until lanes_ grows again.
float* VectorGroup::start_slot() {
    const std::size_t slot = size();
    if (slot % kLanes == 0) lanes_.resize(lanes_.size() + dims_ * kLanes, 0.0f);
    return lanes_.data() + (slot / kLanes) * dims_ * kLanes + slot % kLanes;
}

std::size_t VectorGroup::append(std::span<const float> vector) {
    float* lane = start_slot();
    for (std::size_t d = 0; d < dims_; ++d) lane[d * kLanes] = vector[d];
    // size() counts these sums, so the slot becomes taken only here, after its components are
    // written.
    stored_sq_.push_back(sum_of_squares(vector.first(dims_)));
    return size() - 1;
}

std::size_t VectorGroup::append_blob(std::span<const std::byte> blob) {
    std::vector<float> vector(dims_);
    for (std::size_t d = 0; d < dims_; ++d) vector[d] = decode_component(blob.data() + d * 4);
    return append(vector);
}

std::vector<float> VectorGroup::row(std::size_t slot) const {
    std::vector<float> vector(dims_);
    const float* lane = lanes_.data() + (slot / kLanes) * dims_ * kLanes + slot % kLanes;
    for (std::size_t d = 0; d < dims_; ++d) vector[d] = lane[d * kLanes];
    return vector;
}

void VectorGroup::score(std::span<const float> query, float query_sq, std::size_t first_block,
                        std::size_t end_block, float* out) const {
    // Also keeps the unsigned block count below from wrapping.
    if (end_block <= first_block) return;
    float* dots = out + first_block * kLanes;
    dot_blocks(lanes_.data() + first_block * dims_ * kLanes, query.data(), dims_, end_block - first_block, dots);
    // With 18 rows, block 1 ends at slot 32 but only slots 16 and 17 have a stored sum; the rest
    // keep their raw dot products.
    const std::size_t end_slot = std::min(end_block * kLanes, size());
    for (std::size_t slot = first_block * kLanes; slot < end_slot; ++slot) {
        out[slot] = cosine_from_sums(out[slot], stored_sq_[slot], query_sq);
    }
}

}  // namespace ternivaldo::knowledge
