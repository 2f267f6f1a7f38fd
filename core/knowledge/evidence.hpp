// Evidence items: ingest of one item with its optional embedding vector, and the hybrid
// search that scores every stored item by vector similarity, lexical match or a blend.
#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_reader.hpp"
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

// Writes the item and its vector in one transaction: a failure leaves both rows as they were.
// Gives the item's created_at (UNIX seconds).
std::expected<std::int64_t, std::string> ingest_evidence(KnowledgeStore& store,
                                                         const EvidenceIngestRequest& request);

// Every item scored, best first (ties in storage order), cut to topK clamped to 1..50.
std::expected<std::vector<EvidenceHit>, std::string> search_evidence(
    KnowledgeStore& store, const EvidenceSearchRequest& request);

// The scoring pieces, in 32-bit float arithmetic with every operation rounded on its own.
float vector_score(std::span<const float> query, std::span<const std::byte> stored_blob);

// A query text prepared once per search: trimmed, lower-cased, split into terms.
class LexicalQuery {
public:
    explicit LexicalQuery(std::string_view query_text);
    bool empty() const { return lowered_.empty(); }
    // 1 when the lowered content holds the whole query, else the share of terms it holds.
    float score(std::string_view content) const;

private:
    std::string lowered_;
    std::vector<std::string_view> terms_;
};

}  // namespace ternivaldo::knowledge
