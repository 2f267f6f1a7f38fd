/*
 * Decodes the current row of the search query into a SearchRow of views and numbers. All columns
 * report into one error string that is checked once at the end, so a caller gets a whole row or an
 * error.
 */
#include "core/knowledge/search_rows.hpp"

namespace ternivaldo::knowledge {

std::expected<SearchRow, std::string> read_search_row(const sqlite::Statement& stmt, bool load_vector) {
    SearchRow row;
    std::string error;
    if (load_vector) {
        std::optional<std::span<const std::byte>> blob;
        sqlite::read_column(stmt.optional_blob(8), blob, error);
        // An item without a vector has NULL here through the LEFT JOIN.
        row.has_vector = blob.has_value();
        if (blob) row.vector_blob = *blob;
    } else {
        sqlite::read_column(stmt.has_blob(8), row.has_vector, error);
    }
    // The numbers are positions in kSearchRowsQuery's select list, so both must change together.
    sqlite::read_column(stmt.text_view(0), row.id, error);
    sqlite::read_column(stmt.text_view(1), row.source_id, error);
    sqlite::read_column(stmt.text_view(2), row.modality, error);
    sqlite::read_column(stmt.text_view(3), row.content, error);
    sqlite::read_column(stmt.text_view(4), row.model_id, error);
    sqlite::read_column(stmt.text_view(5), row.model_version, error);
    sqlite::read_column(stmt.int64(6), row.simulated, error);
    sqlite::read_column(stmt.int64(7), row.created_at, error);
    sqlite::read_column(stmt.int64(9), row.rowid, error);
    if (!error.empty()) return std::unexpected(std::move(error));
    return row;
}

}  // namespace ternivaldo::knowledge
