/*
 * Computes the parts of a row's score and the order of results. The vector part is a cosine built
 * from three running sums, the text part is the share of query terms found in lower-cased content,
 * and blend_score joins them. The sums are plain loops in index order because float addition
 * depends on order: regrouping them could change the last bits and so the ranking.
 */
#include "core/knowledge/scoring.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/common/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ternivaldo::knowledge {

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

// Byte substring search. Positions are first filtered 16 at a time on the needle's first and
// last bytes, so contents are read at memory speed and only likely places are compared.
bool contains(std::string_view haystack, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 0) return true;
    if (n > haystack.size()) return false;
    const char* h = haystack.data();
    if (n == 1) return std::memchr(h, needle[0], haystack.size()) != nullptr;
    // The number of places a match can start: 40 bytes and a needle of 5 give 36, positions 0 to
    // 35.
    const std::size_t starts = haystack.size() - n + 1;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[n - 1]);
    // The bound also keeps the second load inside the haystack, as its last byte is at i + n + 14.
    // With 36 starts, blocks cover 0 to 31 and the loop below does 32 to 35.
    for (; i + 16 <= starts; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
            // First and last bytes already match, so only the n - 2 between them are compared; for
            // a needle of 2 that is none.
            if (std::memcmp(h + at + 1, needle.data() + 1, n - 2) == 0) return true;
            // Clears the lowest set bit to move on to the next candidate in this block.
            mask &= mask - 1;
        }
    }
#endif
    for (; i < starts; ++i) {
        if (h[i] == needle[0] && h[i + n - 1] == needle[n - 1] && std::memcmp(h + i + 1, needle.data() + 1, n - 2) == 0)
            return true;
    }
    return false;
}

}  // namespace

float decode_component(const std::byte* p) {
    std::uint32_t bits;
    std::memcpy(&bits, p, 4);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    return std::bit_cast<float>(bits);
}

float cosine_from_sums(float dot, float stored_sq, float query_sq) {
    const float denominator = std::sqrt(stored_sq) * std::sqrt(query_sq);
    // Written as a negated comparison so that a NaN denominator also gives 0, as does a
    // zero-length vector, which avoids dividing by zero.
    if (!(denominator > kEpsilon)) return 0.0f;
    return dot / denominator;
}

float sum_of_squares(std::span<const float> values) {
    float sum = 0.0f;
    for (float v : values) sum += v * v;
    return sum;
}

float vector_score(std::span<const float> query, std::span<const std::byte> stored_blob) {
    const std::size_t dims = stored_blob.size() / 4;
    // Vectors of different lengths are not comparable and score 0 instead of failing the search.
    if (query.empty() || dims != query.size()) return 0.0f;
    float dot = 0.0f;
    float query_sq = 0.0f;
    float stored_sq = 0.0f;
    const std::byte* p = stored_blob.data();
    for (std::size_t i = 0; i < dims; ++i, p += 4) {
        const float s = decode_component(p);
        const float q = query[i];
        dot += q * s;
        query_sq += q * q;
        stored_sq += s * s;
    }
    return cosine_from_sums(dot, stored_sq, query_sq);
}

// With rerank, a vector part of 0.8 and a text part of 0.5 give 0.6 + 0.125 = 0.725; without it
// the result is 0.8.
float blend_score(bool with_vector, bool rerank, float vector, float text) {
    if (!with_vector) return text;
    return rerank ? 0.75f * vector + 0.25f * text : vector;
}

// terms_ holds views into lowered_, so lowered_ must be built first and stay unchanged, and the
// object must not be copied or moved while its terms are in use.
LexicalQuery::LexicalQuery(std::string_view query_text)
    : lowered_(common::to_lower(common::trim(query_text))) {
    terms_ = common::split_white_space(lowered_);
}

// The query "red fox" scores 1 on "a red fox ran", and 0.5 on "the fox" with one term of two.
// Terms match inside words too, so "fox" is found in "foxes".
float LexicalQuery::score(std::string_view content) const {
    if (lowered_.empty()) return 0.0f;
    const std::string lowered = common::to_lower(content);
    if (lowered.find(lowered_) != std::string::npos) return 1.0f;
    if (terms_.empty()) return 0.0f;
    std::size_t found = 0;
    for (auto term : terms_) {
        if (lowered.find(term) != std::string::npos) ++found;
    }
    return static_cast<float>(found) / static_cast<float>(terms_.size());
}

float LexicalQuery::score_lowered(std::string_view lowered) const {
    if (lowered_.empty()) return 0.0f;
    // Every term is a piece of the whole query, so content holding the whole query holds all
    // terms and the share is exactly 1: the whole-query test only matters without terms.
    if (terms_.empty()) return contains(lowered, lowered_) ? 1.0f : 0.0f;
    std::size_t found = 0;
    for (auto term : terms_) {
        if (contains(lowered, term)) ++found;
    }
    return static_cast<float>(found) / static_cast<float>(terms_.size());
}

// NaN compares false with everything, which would break the ordering a sort requires; here it
// ranks after each number and two NaNs count as equal.
bool ranks_before(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// Equal scores fall back to the lower row, so two different rows never tie and the result does not
// depend on how the work was split.
bool ranked_better(const Ranked& a, const Ranked& b) {
    if (ranks_before(a.score, b.score)) return true;
    if (ranks_before(b.score, a.score)) return false;
    return a.row < b.row;
}

}  // namespace ternivaldo::knowledge
