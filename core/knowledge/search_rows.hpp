// The query that reads every evidence item with its vector, and the decoding of one of its
// rows, shared by the row-by-row scan and the loading of the in-memory index.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/sqlite.hpp"

namespace ternivaldo::knowledge {

// The items in storage order; the last column is the row id, which that order follows.
inline constexpr std::string_view kSearchRowsQuery =
    "SELECT e.id, e.source_id, e.modality, e.content, e.model_id, e.model_version, "
    "e.simulated, e.created_at, v.vector_blob, e.rowid\n"
    "FROM evidence_items e\n"
    "LEFT JOIN evidence_vectors v ON e.id = v.evidence_id";

// Views into the statement's current row, valid until its next step.
struct SearchRow {
    std::string_view id;
    std::string_view source_id;
    std::string_view modality;
    std::string_view content;
    std::string_view model_id;
    std::string_view model_version;
    std::int64_t simulated = 0;
    std::int64_t created_at = 0;
    std::int64_t rowid = 0;
    bool has_vector = false;
    std::span<const std::byte> vector_blob;  // empty unless `load_vector` was asked
};

// The vector column is read first; without `load_vector` it is only type-checked, since
// loading its overflow pages would dominate a search that does not use it. The error is the
// first column's that failed.
std::expected<SearchRow, std::string> read_search_row(const sqlite::Statement& stmt, bool load_vector);

}  // namespace ternivaldo::knowledge
