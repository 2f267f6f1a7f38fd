/*
 * Stores rows in interleaved blocks and scores them against a query. append() opens a chunk when
 * the last is full, records the row's sum of squares and writes its components through lane().
 * score() has dot_blocks() fill raw dot products, then turns them into cosines using those
 * recorded sums. The length of stored_sq_ is the row count, so append() and truncate() must keep
 * it in step with chunks_.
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

// About a quarter MiB per chunk: small next to a large store, large next to one block.
constexpr std::size_t kChunkBytes = std::size_t{1} << 18;

TERNIVALDO_LANE_CLONES
void dot_blocks(const float* lanes, const float* query, std::size_t dims, std::size_t blocks, float* out) {
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* p = lanes + b * dims * kLanes;
        Lanes dot = {};
        for (std::size_t d = 0; d < dims; ++d) {
            Lanes s;
            // The copy lets a block start at an address not aligned for a whole vector, since the
            // chunks come from a plain float array.
            std::memcpy(&s, p + d * kLanes, sizeof s);
            dot += query[d] * s;
        }
        std::memcpy(out + b * kLanes, &dot, sizeof dot);
    }
}

}  // namespace

// dims must not be zero, as it divides here. With 768 components a block takes 49152 bytes, so a
// chunk holds 5 blocks, or 80 rows; a block larger than kChunkBytes gets a chunk to itself.
VectorGroup::VectorGroup(std::size_t dims)
    : dims_(dims), blocks_per_chunk_(std::max<std::size_t>(1, kChunkBytes / (dims * kLanes * sizeof(float)))) {}

std::size_t VectorGroup::bytes() const {
    return chunks_.size() * chunk_floats() * sizeof(float) + stored_sq_.capacity() * sizeof(float);
}

std::size_t VectorGroup::bytes_to_append() const {
    const bool new_chunk = size() % (blocks_per_chunk_ * kLanes) == 0;
    return (new_chunk ? chunk_floats() * sizeof(float) : 0) + sizeof(float);
}

// A row's components lie kLanes floats apart, starting here. With 768 components and 5 blocks per
// chunk, slot 100 is lane 4 of block 6, found in chunk 1 at offset 12292.
float* VectorGroup::lane(std::size_t slot) {
    const std::size_t block = slot / kLanes;
    return chunks_[block / blocks_per_chunk_].get() + (block % blocks_per_chunk_) * dims_ * kLanes + slot % kLanes;
}

std::size_t VectorGroup::append(std::span<const float> vector) {
    const std::size_t slot = size();
    // The new chunk is zeroed, so lanes without a row still hold defined values when dot_blocks()
    // reads the whole block.
    if (slot % (blocks_per_chunk_ * kLanes) == 0) chunks_.push_back(std::make_unique<float[]>(chunk_floats()));
    stored_sq_.push_back(sum_of_squares(vector.first(dims_)));
    float* out = lane(slot);
    for (std::size_t d = 0; d < dims_; ++d) out[d * kLanes] = vector[d];
    return slot;
}

std::size_t VectorGroup::append_blob(std::span<const std::byte> blob) {
    std::vector<float> vector(dims_);
    for (std::size_t d = 0; d < dims_; ++d) vector[d] = decode_component(blob.data() + d * 4);
    return append(vector);
}

void VectorGroup::move_slot(std::size_t from, std::size_t to) {
    if (from == to) return;
    const float* in = lane(from);
    float* out = lane(to);
    for (std::size_t d = 0; d < dims_; ++d) out[d * kLanes] = in[d * kLanes];
    stored_sq_[to] = stored_sq_[from];
}

void VectorGroup::truncate(std::size_t count) {
    if (count >= size()) return;
    stored_sq_.resize(count);
    const std::size_t rows_per_chunk = blocks_per_chunk_ * kLanes;
    // Rounds up, so a partly used chunk stays: at 80 rows per chunk, 81 rows keep 2. Old
    // components left in it are overwritten by later appends.
    chunks_.resize((count + rows_per_chunk - 1) / rows_per_chunk);
}

void VectorGroup::score(std::span<const float> query, float query_sq, std::size_t first_block,
                        std::size_t end_block, float* out) const {
    for (std::size_t block = first_block; block < end_block;) {
        const std::size_t in_chunk = block % blocks_per_chunk_;
        // A run stops at the chunk's end because chunks are not contiguous. With 5 blocks per
        // chunk, blocks 3 to 11 go as runs of 2, 5 and 2.
        const std::size_t run = std::min(end_block - block, blocks_per_chunk_ - in_chunk);
        dot_blocks(chunks_[block / blocks_per_chunk_].get() + in_chunk * dims_ * kLanes, query.data(), dims_, run,
                   out + block * kLanes);
        block += run;
    }
    // stored_sq_ has no entry for the last block's unused lanes, so they keep their raw dot
    // products.
    const std::size_t end_slot = std::min(end_block * kLanes, size());
    for (std::size_t slot = first_block * kLanes; slot < end_slot; ++slot) {
        out[slot] = cosine_from_sums(out[slot], stored_sq_[slot], query_sq);
    }
}

}  // namespace ternivaldo::knowledge
