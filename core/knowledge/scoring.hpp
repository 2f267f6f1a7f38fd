// The scoring of one evidence row against a search, shared by the in-memory index and the
// row-by-row scan over SQLite so that both give the same bits: 32-bit float arithmetic with
// every operation rounded on its own, and one total order of the results.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::knowledge {

// One stored vector component: 4 bytes of a little-endian IEEE float.
float decode_component(const std::byte* p);

// Cosine similarity of a query and a stored blob (little-endian floats; a trailing partial
// group is ignored); 0 for an empty query or vectors of different lengths.
float vector_score(std::span<const float> query, std::span<const std::byte> stored_blob);

// A sum of squares accumulated in index order, as vector_score does for each side.
float sum_of_squares(std::span<const float> values);

// The cosine from its three sums: 0 when the product of the two roots is not above epsilon.
float cosine_from_sums(float dot, float stored_sq, float query_sq);

// The row's score from its two parts: the blend only counts when the query has a vector.
float blend_score(bool with_vector, bool rerank, float vector, float text);

// A query text prepared once per search: trimmed, lower-cased, split into terms.
class LexicalQuery {
public:
    explicit LexicalQuery(std::string_view query_text);
    bool empty() const { return lowered_.empty(); }
    // 1 when the lowered content holds the whole query, else the share of terms it holds.
    float score(std::string_view content) const;
    // The same for content that went through common::to_lower already.
    float score_lowered(std::string_view lowered) const;

private:
    std::string lowered_;
    std::vector<std::string_view> terms_;
};

// Higher scores first, NaN below everything, so the order stays total.
bool ranks_before(float a, float b);

struct Ranked {
    float score = 0;
    std::size_t row = 0;  // storage order breaks ties
};

bool ranked_better(const Ranked& a, const Ranked& b);

}  // namespace ternivaldo::knowledge
