// Evidence items: ingest of one item with its optional embedding vector, and the hybrid
// search that scores every stored item by vector similarity, lexical match or a blend.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_reader.hpp"
#include "core/knowledge/scoring.hpp"
#include "core/knowledge/store.hpp"

namespace ternivaldo::knowledge {

struct EvidenceIngestRequest {
    std::string id;
    std::string source_id;
    std::string modality;
    std::string content;
    std::vector<float> vector;
    std::string model_id = "qwen3-embedding:0.6b";
    std::string model_version = "q8_0";
    bool simulated = false;
};

struct EvidenceSearchRequest {
    std::string query_text;
    std::vector<float> query_vector;
    std::uint64_t top_k = 5;
    bool rerank = true;
};

extern const common::RecordSpec<EvidenceIngestRequest> kEvidenceIngestRequest;
extern const common::RecordSpec<EvidenceSearchRequest> kEvidenceSearchRequest;

struct EvidenceHit {
    std::string id;
    std::string source_id;
    std::string modality;
    std::string content;
    float score = 0;
    std::string model_id;
    std::string model_version;
    bool simulated = false;
    std::int64_t created_at = 0;
};

// Keys sorted; the score as the 64-bit value of the float, null when not finite.
nlohmann::json evidence_hit_json(const EvidenceHit& hit);

inline constexpr std::size_t kMaxHits = 50;

// How many hits a search keeps: topK raised to 1 and lowered to kMaxHits.
std::size_t clamp_top_k(std::uint64_t top_k);

// Writes the item and its vector in one transaction: a failure leaves both rows as they were.
// Gives the item's created_at (UNIX seconds). The write waits for another program's lock until
// the store's `write_wait` after `asked_at` at most.
std::expected<std::int64_t, std::string> ingest_evidence(
    KnowledgeStore& store, const EvidenceIngestRequest& request,
    std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now());

// Every item scored, best first (ties in storage order), cut to topK clamped to 1..50. Reads
// the in-memory index, after checking that no other connection changed the file since it
// was loaded (then it is loaded again first).
std::expected<std::vector<EvidenceHit>, std::string> search_evidence(
    KnowledgeStore& store, const EvidenceSearchRequest& request);

// The same answer read row by row from SQLite and scored one row at a time, on the write
// connection: the plain form that the index must match bit for bit.
std::expected<std::vector<EvidenceHit>, std::string> scan_evidence(
    KnowledgeStore& store, const EvidenceSearchRequest& request);

}  // namespace ternivaldo::knowledge
