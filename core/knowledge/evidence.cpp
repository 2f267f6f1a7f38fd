#include "core/knowledge/evidence.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/common/time.hpp"

namespace ternivaldo::knowledge {

using common::field;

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

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

std::int64_t now_seconds() {
    const auto s = common::now_unix_seconds();
    return s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(s);
}

std::vector<std::byte> encode_vector(std::span<const float> v) {
    std::vector<std::byte> blob(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(v[i]);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(blob.data() + i * 4, &bits, 4);
    }
    return blob;
}

float decode_component(const std::byte* p) {
    std::uint32_t bits;
    std::memcpy(&bits, p, 4);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    return std::bit_cast<float>(bits);
}

// Higher scores first; NaN below everything so the order stays total.
bool ranks_before(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

struct Candidate {
    EvidenceHit hit;
    std::size_t row = 0;  // storage order breaks ties
};

bool better(const Candidate& a, const Candidate& b) {
    if (ranks_before(a.hit.score, b.hit.score)) return true;
    if (ranks_before(b.hit.score, a.hit.score)) return false;
    return a.row < b.row;
}

std::size_t clamp_top_k(std::uint64_t k) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(k, 1, kMaxHits));
}

}  // namespace

nlohmann::json evidence_hit_json(const EvidenceHit& hit) {
    nlohmann::json score = nullptr;
    if (std::isfinite(hit.score)) score = common::f32_widened(hit.score);
    return {{"content", hit.content},       {"createdAt", hit.created_at},
            {"id", hit.id},                 {"modality", hit.modality},
            {"modelId", hit.model_id},      {"modelVersion", hit.model_version},
            {"score", std::move(score)},    {"simulated", hit.simulated},
            {"sourceId", hit.source_id}};
}

float vector_score(std::span<const float> query, std::span<const std::byte> stored_blob) {
    const std::size_t dims = stored_blob.size() / 4;  // a trailing partial group is ignored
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
    const float denominator = std::sqrt(stored_sq) * std::sqrt(query_sq);
    if (!(denominator > kEpsilon)) return 0.0f;
    return dot / denominator;
}

LexicalQuery::LexicalQuery(std::string_view query_text)
    : lowered_(common::to_lower(common::trim(query_text))) {
    terms_ = common::split_white_space(lowered_);
}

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

std::expected<std::int64_t, std::string> ingest_evidence(KnowledgeStore& store,
                                                         const EvidenceIngestRequest& request) {
    const std::int64_t created_at = now_seconds();
    using Result = std::expected<std::int64_t, std::string>;
    return or_poisoned(store.connection.with([&](sqlite::Connection& db) -> Result {
        auto tx = sqlite::Transaction::begin(db);
        if (!tx) return std::unexpected("sqlite insert evidence failed: " + tx.error());
        auto item = db.prepare(
            "INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, "
            "model_version, simulated, created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        std::expected<void, std::string> rc =
            item ? std::expected<void, std::string>{} : std::unexpected(item.error());
        if (rc) rc = item->bind_text(1, request.id);
        if (rc) rc = item->bind_text(2, request.source_id);
        if (rc) rc = item->bind_text(3, request.modality);
        if (rc) rc = item->bind_text(4, request.content);
        if (rc) rc = item->bind_text(5, request.model_id);
        if (rc) rc = item->bind_text(6, request.model_version);
        if (rc) rc = item->bind_int64(7, request.simulated ? 1 : 0);
        if (rc) rc = item->bind_int64(8, created_at);
        if (rc) {
            if (auto step = item->step(); !step) rc = std::unexpected(std::move(step.error()));
        }
        if (!rc) return std::unexpected("sqlite insert evidence failed: " + rc.error());

        if (!request.vector.empty()) {
            auto vec = db.prepare(
                "INSERT OR REPLACE INTO evidence_vectors (evidence_id, dims, vector_blob) "
                "VALUES (?1, ?2, ?3)");
            rc = vec ? std::expected<void, std::string>{} : std::unexpected(vec.error());
            const auto blob = encode_vector(request.vector);
            if (rc) rc = vec->bind_text(1, request.id);
            if (rc) rc = vec->bind_int64(2, static_cast<std::int64_t>(request.vector.size()));
            if (rc) rc = vec->bind_blob(3, blob);
            if (rc) {
                if (auto step = vec->step(); !step) rc = std::unexpected(std::move(step.error()));
            }
            if (!rc) return std::unexpected("sqlite insert vector failed: " + rc.error());
        }
        if (auto done = tx->commit(); !done) {
            return std::unexpected("sqlite insert evidence failed: " + done.error());
        }
        return created_at;
    }), kLockPoisoned);
}

std::expected<std::vector<EvidenceHit>, std::string> search_evidence(
    KnowledgeStore& store, const EvidenceSearchRequest& request) {
    using Result = std::expected<std::vector<EvidenceHit>, std::string>;
    const LexicalQuery lexical(request.query_text);
    const bool with_vector = !request.query_vector.empty();
    const std::size_t k = clamp_top_k(request.top_k);

    return or_poisoned(store.connection.with([&](sqlite::Connection& db) -> Result {
        auto stmt = db.prepare(
            "SELECT e.id, e.source_id, e.modality, e.content, e.model_id, e.model_version, "
            "e.simulated, e.created_at, v.vector_blob\n"
            "FROM evidence_items e\n"
            "LEFT JOIN evidence_vectors v ON e.id = v.evidence_id");
        if (!stmt) return std::unexpected("sqlite prepare search failed: " + stmt.error());

        // The best k so far as a heap whose front is the weakest; every row is still read
        // and checked, but only a row that can make the cut is copied out.
        std::vector<Candidate> best;
        best.reserve(k + 1);
        const auto weaker_on_top = [](const Candidate& a, const Candidate& b) { return better(a, b); };
        for (std::size_t row = 0;; ++row) {
            auto step = stmt->step();
            if (!step) {
                if (row == 0) return std::unexpected("sqlite query search failed: " + step.error());
                return std::unexpected("sqlite row decode failed: " + step.error());
            }
            if (*step == sqlite::Step::done) break;

            // Without a query vector the blob is only type-checked: loading its overflow
            // pages would dominate a lexical search.
            std::expected<std::optional<std::span<const std::byte>>, std::string> blob = std::nullopt;
            if (with_vector) {
                blob = stmt->optional_blob(8);
            } else if (auto present = stmt->has_blob(8); !present) {
                blob = std::unexpected(std::move(present.error()));
            }
            auto id = stmt->text_view(0);
            auto source = stmt->text_view(1);
            auto modality = stmt->text_view(2);
            auto content = stmt->text_view(3);
            auto model = stmt->text_view(4);
            auto version = stmt->text_view(5);
            auto simulated = stmt->int64(6);
            auto created = stmt->int64(7);
            std::string error;
            if (!blob) error = blob.error();
            for (auto* text : {&id, &source, &modality, &content, &model, &version}) {
                if (error.empty() && !*text) error = text->error();
            }
            if (error.empty() && !simulated) error = simulated.error();
            if (error.empty() && !created) error = created.error();
            if (!error.empty()) return std::unexpected("sqlite row decode failed: " + error);

            float vector = 0.0f;
            if (with_vector && *blob) vector = vector_score(request.query_vector, **blob);
            const float text = lexical.score(*content);
            float score = text;
            if (with_vector) score = request.rerank ? 0.75f * vector + 0.25f * text : vector;

            Candidate c;
            c.hit.score = score;
            c.row = row;
            if (best.size() == k && !better(c, best.front())) continue;
            c.hit.id = *id;
            c.hit.source_id = *source;
            c.hit.modality = *modality;
            c.hit.content = *content;
            c.hit.model_id = *model;
            c.hit.model_version = *version;
            c.hit.simulated = *simulated != 0;
            c.hit.created_at = *created;
            best.push_back(std::move(c));
            std::push_heap(best.begin(), best.end(), weaker_on_top);
            if (best.size() > k) {
                std::pop_heap(best.begin(), best.end(), weaker_on_top);
                best.pop_back();
            }
        }
        std::sort(best.begin(), best.end(), better);
        std::vector<EvidenceHit> hits;
        hits.reserve(best.size());
        for (auto& c : best) hits.push_back(std::move(c.hit));
        return hits;
    }), kLockPoisoned);
}

}  // namespace ternivaldo::knowledge
