/*
 * Stores evidence items with their optional embedding vectors in SQLite and ranks them for a
 * query. An ingest prepares the index's copy of the item, writes the rows inside one transaction,
 * and commits through IndexedCommit so that the in-memory index can take in the same change.
 * Searches normally go to that index; scan_evidence instead works out the ranking from the rows
 * themselves, on the store's write connection.
 */
#include "core/knowledge/evidence.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/common/time.hpp"
#include "core/knowledge/index_sync.hpp"
#include "core/knowledge/search_index.hpp"
#include "core/knowledge/search_rows.hpp"
#include "core/knowledge/top_k.hpp"

namespace ternivaldo::knowledge {

using common::field;

// The defaults repeat the member initialisers of EvidenceIngestRequest, so a request read through
// this spec and one built in code agree. Change both together.
const common::RecordSpec<EvidenceIngestRequest> kEvidenceIngestRequest{
    field("id", &EvidenceIngestRequest::id),
    field("sourceId", &EvidenceIngestRequest::source_id),
    field("modality", &EvidenceIngestRequest::modality),
    field("content", &EvidenceIngestRequest::content),
    field("vector", &EvidenceIngestRequest::vector).default_to(std::vector<float>{}),
    field("modelId", &EvidenceIngestRequest::model_id).default_to("qwen3-embedding:0.6b"),
    field("modelVersion", &EvidenceIngestRequest::model_version).default_to("q8_0"),
    field("simulated", &EvidenceIngestRequest::simulated).default_to(false),
};

const common::RecordSpec<EvidenceSearchRequest> kEvidenceSearchRequest{
    field("queryText", &EvidenceSearchRequest::query_text).default_to(""),
    field("queryVector", &EvidenceSearchRequest::query_vector).default_to(std::vector<float>{}),
    field("topK", &EvidenceSearchRequest::top_k).default_to(std::uint64_t{5}),
    field("rerank", &EvidenceSearchRequest::rerank).default_to(true),
};

namespace {

// Seconds above the int64 maximum become that maximum; a plain cast would turn them into negative
// times.
std::int64_t now_seconds() {
    const auto s = common::now_unix_seconds();
    return s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(s);
}

// Packs each float as four little-endian bytes with no header: 1.0f has the bits 0x3F800000 and is
// stored as 00 00 80 3F.
std::vector<std::byte> encode_vector(std::span<const float> v) {
    std::vector<std::byte> blob(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(v[i]);
        // Swapping on big-endian hosts keeps the stored bytes the same on every machine.
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(blob.data() + i * 4, &bits, 4);
    }
    return blob;
}

// Leaves score at its default of 0, since a score belongs to a query and not to a stored item.
EvidenceHit fields_of(const EvidenceIngestRequest& request, std::int64_t created_at) {
    EvidenceHit fields;
    fields.id = request.id;
    fields.source_id = request.source_id;
    fields.modality = request.modality;
    fields.content = request.content;
    fields.model_id = request.model_id;
    fields.model_version = request.model_version;
    fields.simulated = request.simulated;
    fields.created_at = created_at;
    return fields;
}

// The item row; gives its row id. The error is the database's text.
std::expected<std::int64_t, std::string> write_item(sqlite::Connection& db, const EvidenceIngestRequest& request,
                                                    std::int64_t created_at) {
    // REPLACE deletes a conflicting row and inserts a new one instead of updating it, so an item
    // written again may get a different row id.
    auto item = db.prepare(
        "INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, "
        "model_version, simulated, created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!item) return std::unexpected(std::move(item.error()));
    if (auto rc = item->bind_text(1, request.id); !rc) return std::unexpected(std::move(rc.error()));
    if (auto rc = item->bind_text(2, request.source_id); !rc) return std::unexpected(std::move(rc.error()));
    if (auto rc = item->bind_text(3, request.modality); !rc) return std::unexpected(std::move(rc.error()));
    if (auto rc = item->bind_text(4, request.content); !rc) return std::unexpected(std::move(rc.error()));
    if (auto rc = item->bind_text(5, request.model_id); !rc) return std::unexpected(std::move(rc.error()));
    if (auto rc = item->bind_text(6, request.model_version); !rc) return std::unexpected(std::move(rc.error()));
    if (auto rc = item->bind_int64(7, request.simulated ? 1 : 0); !rc) return std::unexpected(std::move(rc.error()));
    if (auto rc = item->bind_int64(8, created_at); !rc) return std::unexpected(std::move(rc.error()));
    if (auto step = item->step(); !step) return std::unexpected(std::move(step.error()));
    // Read before write_vector runs, because another insert on this connection can change the
    // value.
    return db.last_insert_rowid();
}

// The dims column counts floats, not bytes: a vector of three gives dims 3 and a blob of 12 bytes.
std::expected<void, std::string> write_vector(sqlite::Connection& db, const EvidenceIngestRequest& request) {
    auto vec = db.prepare(
        "INSERT OR REPLACE INTO evidence_vectors (evidence_id, dims, vector_blob) "
        "VALUES (?1, ?2, ?3)");
    if (!vec) return std::unexpected(std::move(vec.error()));
    // Kept in a local until the step is over, so the bound bytes stay valid throughout.
    const auto blob = encode_vector(request.vector);
    if (auto rc = vec->bind_text(1, request.id); !rc) return rc;
    if (auto rc = vec->bind_int64(2, static_cast<std::int64_t>(request.vector.size())); !rc) return rc;
    if (auto rc = vec->bind_blob(3, blob); !rc) return rc;
    if (auto step = vec->step(); !step) return std::unexpected(std::move(step.error()));
    return {};
}

// Builds a hit that owns its strings, so it can outlive the statement's current row. The score is
// passed in because it depends on the query.
EvidenceHit hit_from_row(const SearchRow& row, float score) {
    EvidenceHit hit;
    hit.id = row.id;
    hit.source_id = row.source_id;
    hit.modality = row.modality;
    hit.content = row.content;
    hit.score = score;
    hit.model_id = row.model_id;
    hit.model_version = row.model_version;
    hit.simulated = row.simulated != 0;
    hit.created_at = row.created_at;
    return hit;
}

}  // namespace

std::size_t clamp_top_k(std::uint64_t top_k) {
    // Clamped while still 64 bits wide: where size_t has 32 bits, narrowing 4294967296 first would
    // give 0 and then 1 instead of 50.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(top_k, 1, kMaxHits));
}

nlohmann::json evidence_hit_json(const EvidenceHit& hit) {
    // Stays null for NaN and infinity, which JSON cannot write as numbers.
    nlohmann::json score = nullptr;
    if (std::isfinite(hit.score)) score = common::f32_widened(hit.score);
    return {{"content", hit.content},       {"createdAt", hit.created_at},
            {"id", hit.id},                 {"modality", hit.modality},
            {"modelId", hit.model_id},      {"modelVersion", hit.model_version},
            {"score", std::move(score)},    {"simulated", hit.simulated},
            {"sourceId", hit.source_id}};
}

std::expected<std::int64_t, std::string> ingest_evidence(KnowledgeStore& store, const EvidenceIngestRequest& request,
                                                         std::chrono::steady_clock::time_point asked_at) {
    // Taken once, before any wait for the write connection, so the stored row, the index entry and
    // the returned value carry the same time.
    const std::int64_t created_at = now_seconds();
    using Result = std::expected<std::int64_t, std::string>;
    constexpr std::string_view failed = "sqlite insert evidence failed: ";
    return guard_allocation<std::int64_t>(failed, [&]() -> Result {
        // Built before the write connection is taken: lowering is the slow part of keeping the
        // index, and a failed allocation here leaves the database as it was.
        EvidenceHit fields = fields_of(request, created_at);
        std::string lowered = common::to_lower(request.content);
        return write_knowledge<std::int64_t>(store, failed, asked_at, [&](sqlite::Connection& db) -> Result {
            // A return before commit.finish leaves this transaction uncommitted, so an item row is
            // not kept when its vector fails to write.
            auto tx = sqlite::Transaction::begin(db);
            if (!tx) return std::unexpected("sqlite insert evidence failed: " + tx.error());
            auto rowid = write_item(db, request, created_at);
            if (!rowid) return std::unexpected("sqlite insert evidence failed: " + rowid.error());
            // An item without a vector gets no vector row; a scan then scores it with a vector
            // part of 0.
            if (!request.vector.empty()) {
                if (auto rc = write_vector(db, request); !rc) {
                    return std::unexpected("sqlite insert vector failed: " + rc.error());
                }
            }
            // Made after the writes, while the transaction shuts out other writers, because its
            // constructor compares database versions that must not move meanwhile. Declared after
            // tx, it is also destroyed first.
            IndexedCommit commit(*store.index, db);
            // Commits first, and calls the lambda only if the change is proved to be ours alone.
            // If it is skipped or returns false, the ingest still succeeds and the next search
            // loads the index again. The lambda moves from fields and lowered, so it can run only
            // once.
            auto done = commit.finish(*tx, [&](SearchIndex& index) {
                return index.add(std::move(fields), std::move(lowered), *rowid, request.vector);
            });
            if (!done) return std::unexpected("sqlite insert evidence failed: " + done.error());
            return created_at;
        });
    });
}

std::expected<std::vector<EvidenceHit>, std::string> search_evidence(
    KnowledgeStore& store, const EvidenceSearchRequest& request) {
    using Result = std::expected<std::vector<EvidenceHit>, std::string>;
    return guard_allocation<std::vector<EvidenceHit>>(kSearchFailed, [&]() -> Result {
        // Checked here because a search of a file database does not go through store.connection
        // and would not otherwise notice the poisoned state.
        if (store.connection.poisoned()) return std::unexpected(std::string(kLockPoisoned));
        return search_index(store, request);
    });
}

std::expected<std::vector<EvidenceHit>, std::string> scan_evidence(
    KnowledgeStore& store, const EvidenceSearchRequest& request) {
    using Result = std::expected<std::vector<EvidenceHit>, std::string>;
    // Built once for the whole scan and reused for each row's content.
    const LexicalQuery lexical(request.query_text);
    const bool with_vector = !request.query_vector.empty();
    const std::size_t k = clamp_top_k(request.top_k);

    return or_poisoned(store.connection.with([&](sqlite::Connection& db) -> Result {
        auto stmt = db.prepare(kSearchRowsQuery);
        if (!stmt) return std::unexpected("sqlite prepare search failed: " + stmt.error());

        // Every row is read and checked, but only a row that can make the cut is copied out.
        TopK<EvidenceHit> best(k);
        // The row number is part of the rank and settles ties: with equal scores, row 3 comes
        // before row 7.
        for (std::size_t row = 0;; ++row) {
            auto step = stmt->step();
            if (!step) {
                // A failure on the very first step is reported as a failed search, a later one as
                // a row that could not be read.
                if (row == 0) return std::unexpected(std::string(kSearchFailed) + step.error());
                return std::unexpected("sqlite row decode failed: " + step.error());
            }
            if (*step == sqlite::Step::done) break;
            auto read = read_search_row(*stmt, with_vector);
            if (!read) return std::unexpected("sqlite row decode failed: " + read.error());

            // Stays 0 when the query or the item has no vector, so the item is still ranked
            // instead of skipped.
            float vector = 0.0f;
            if (with_vector && read->has_vector) vector = vector_score(request.query_vector, read->vector_blob);
            const float text = lexical.score(read->content);
            const Ranked rank{blend_score(with_vector, request.rerank, vector, text), row};
            if (best.admits(rank)) best.push(rank, hit_from_row(*read, rank.score));
        }
        std::vector<EvidenceHit> hits;
        // Fewer rows than k give fewer hits, and an empty table gives an empty list, not an error.
        for (auto& entry : best.take_sorted()) hits.push_back(std::move(entry.payload));
        return hits;
    }), kLockPoisoned);
}

}  // namespace ternivaldo::knowledge
