/*
 * Turns knowledge counts and benchmark runs into SQLite statements and JSON answers. The two reads
 * go through read_knowledge and the one write through write_knowledge; each hands its lambda a
 * connection, and the lambda returns either a value or an error text naming the step that failed.
 * Runs are kept by column position: the INSERT matches the numbers in bind_run, and the SELECT of
 * the summary matches those in read_run. A new column therefore has to be added in both pairs, as
 * well as in the field list and the JSON.
 */
#include "core/knowledge/benchmark.hpp"

#include <limits>

#include "core/common/json_writer.hpp"
#include "core/common/time.hpp"
#include "core/knowledge/index_sync.hpp"

namespace ternivaldo::knowledge {

using common::field;

// Ties JSON keys to members of the request. The run's id and recordedAt have no entry here: the
// database assigns the first and record_benchmark takes the second from the clock.
const common::RecordSpec<BenchmarkRecordRequest> kBenchmarkRecordRequest{
    field("modelId", &BenchmarkRecordRequest::model_id),
    field("capability", &BenchmarkRecordRequest::capability),
    field("backend", &BenchmarkRecordRequest::backend),
    field("chip", &BenchmarkRecordRequest::chip),
    field("ramGb", &BenchmarkRecordRequest::ram_gb),
    field("ttftMs", &BenchmarkRecordRequest::ttft_ms),
    field("tokensPerSec", &BenchmarkRecordRequest::tokens_per_sec),
    field("peakMemoryMb", &BenchmarkRecordRequest::peak_memory_mb),
    field("qualityScore", &BenchmarkRecordRequest::quality_score),
};

namespace {

// Upper bound for both unsigned values, memory size and time, before they are cast to the signed
// integers SQLite stores.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The table name is joined into the SQL because SQLite can bind values but not identifiers, so
// pass only fixed names, as knowledge_stats does. It also goes into the error, for example "sqlite
// count evidence_items failed: no row".
std::expected<std::int64_t, std::string> count_rows(sqlite::Connection& db, const char* table) {
    const std::string prefix = std::string("sqlite count ") + table + " failed: ";
    auto stmt = db.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    if (!stmt) return std::unexpected(prefix + stmt.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(prefix + step.error());
    // COUNT(*) without grouping yields one row even for an empty table, so zero arrives as a value
    // and a missing row is an error.
    if (*step != sqlite::Step::row) return std::unexpected(prefix + "no row");
    auto count = stmt->int64(0);
    if (!count) return std::unexpected(prefix + count.error());
    return *count;
}

// Reads the current row, so the statement must just have stepped to one. Result columns count from
// 0, while the parameters in bind_run count from 1: model_id is column 1 here because id comes
// first, and parameter 1 there because id is not inserted.
std::expected<BenchmarkRun, std::string> read_run(const sqlite::Statement& stmt) {
    BenchmarkRun run;
    std::string error;
    sqlite::read_column(stmt.int64(0), run.id, error);
    sqlite::read_column(stmt.text(1), run.model_id, error);
    sqlite::read_column(stmt.text(2), run.capability, error);
    sqlite::read_column(stmt.text(3), run.backend, error);
    sqlite::read_column(stmt.text(4), run.chip, error);
    sqlite::read_column(stmt.int64(5), run.ram_gb, error);
    sqlite::read_column(stmt.real(6), run.ttft_ms, error);
    sqlite::read_column(stmt.real(7), run.tokens_per_sec, error);
    sqlite::read_column(stmt.real(8), run.peak_memory_mb, error);
    sqlite::read_column(stmt.optional_real(9), run.quality_score, error);
    sqlite::read_column(stmt.int64(10), run.recorded_at, error);
    // All the reads share one error string, so a single test here covers all eleven columns and a
    // partly filled run is not returned.
    if (!error.empty()) return std::unexpected(std::move(error));
    return run;
}

std::expected<void, std::string> bind_run(sqlite::Statement& stmt, const BenchmarkRecordRequest& request,
                                         std::int64_t recorded_at) {
    // The column holds signed 64-bit integers; a larger count is kept at the largest one.
    const auto ram_gb = request.ram_gb > static_cast<std::uint64_t>(kInt64Max)
                            ? kInt64Max
                            : static_cast<std::int64_t>(request.ram_gb);
    if (auto rc = stmt.bind_text(1, request.model_id); !rc) return rc;
    if (auto rc = stmt.bind_text(2, request.capability); !rc) return rc;
    if (auto rc = stmt.bind_text(3, request.backend); !rc) return rc;
    if (auto rc = stmt.bind_text(4, request.chip); !rc) return rc;
    if (auto rc = stmt.bind_int64(5, ram_gb); !rc) return rc;
    if (auto rc = stmt.bind_double(6, request.ttft_ms); !rc) return rc;
    if (auto rc = stmt.bind_double(7, request.tokens_per_sec); !rc) return rc;
    if (auto rc = stmt.bind_double(8, request.peak_memory_mb); !rc) return rc;
    // An absent score is stored as NULL, not 0, and optional_real reads it back, so "not measured"
    // stays distinct from a score of zero.
    if (auto rc = request.quality_score ? stmt.bind_double(9, *request.quality_score) : stmt.bind_null(9); !rc) return rc;
    return stmt.bind_int64(10, recorded_at);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the answer. The three engine names are constants and do not depend on the stats.
nlohmann::ordered_json knowledge_stats_json(const KnowledgeStats& stats) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ok"] = stats.ok;
    out["storageMode"] = stats.storage_mode;
    out["dbPath"] = common::json_or_null(stats.db_path);
    out["cloudEngine"] = "postgresql+pgvector";
    out["localMetadataEngine"] = "sqlite";
    out["localVectorEngine"] = "lancedb-compatible-sqlite";
    out["evidenceCount"] = stats.evidence_count;
    out["vectorCount"] = stats.vector_count;
    out["benchmarkCount"] = stats.benchmark_count;
    return out;
}

std::expected<KnowledgeStats, std::string> knowledge_stats(KnowledgeStore& store) {
    using Result = std::expected<KnowledgeStats, std::string>;
    return read_knowledge<KnowledgeStats>(store, "sqlite count failed: ", [&](sqlite::Connection& db) -> Result {
        KnowledgeStats stats;
        stats.storage_mode = store.storage_mode;
        stats.db_path = store.db_path;
        // Each pair holds a pointer into stats, so copying the pair in the loop still writes the
        // count to the right member. The first count that fails ends the loop and discards those
        // already taken.
        for (auto [table, out] : {std::pair{"evidence_items", &stats.evidence_count},
                                  std::pair{"evidence_vectors", &stats.vector_count},
                                  std::pair{"benchmark_runs", &stats.benchmark_count}}) {
            auto count = count_rows(db, table);
            if (!count) return std::unexpected(std::move(count.error()));
            *out = *count;
        }
        return stats;
    });
}

nlohmann::json benchmark_run_json(const BenchmarkRun& run) {
    // nlohmann keeps non-finite doubles as numbers; the shared writer prints them as null.
    nlohmann::json quality = nullptr;
    // An absent score leaves the null in place, so the key qualityScore is present in the object
    // either way.
    if (run.quality_score) quality = *run.quality_score;
    return {{"backend", run.backend},
            {"capability", run.capability},
            {"chip", run.chip},
            {"id", run.id},
            {"modelId", run.model_id},
            {"peakMemoryMb", run.peak_memory_mb},
            {"qualityScore", std::move(quality)},
            {"ramGb", run.ram_gb},
            {"recordedAt", run.recorded_at},
            {"tokensPerSec", run.tokens_per_sec},
            {"ttftMs", run.ttft_ms}};
}

std::expected<std::int64_t, std::string> record_benchmark(KnowledgeStore& store, const BenchmarkRecordRequest& request,
                                                          std::chrono::steady_clock::time_point asked_at) {
    // Taken before write_knowledge is called, so time spent waiting for the database does not
    // shift recorded_at.
    const auto now = common::now_unix_seconds();
    const std::int64_t recorded_at = now > static_cast<std::uint64_t>(kInt64Max)
                                         ? kInt64Max
                                         : static_cast<std::int64_t>(now);
    using Result = std::expected<std::int64_t, std::string>;
    constexpr std::string_view failed = "sqlite insert benchmark failed: ";
    return write_knowledge<std::int64_t>(store, failed, asked_at, [&](sqlite::Connection& db) -> Result {
        // A transaction of its own, so that the search index learns the commit was ours.
        auto tx = sqlite::Transaction::begin(db);
        if (!tx) return std::unexpected("sqlite insert benchmark failed: " + tx.error());
        auto stmt = db.prepare(
            "INSERT INTO benchmark_runs (model_id, capability, backend, chip, ram_gb, ttft_ms, "
            "tokens_per_sec, peak_memory_mb, quality_score, recorded_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (!stmt) return std::unexpected("sqlite insert benchmark failed: " + stmt.error());
        if (auto rc = bind_run(*stmt, request, recorded_at); !rc) {
            return std::unexpected("sqlite insert benchmark failed: " + rc.error());
        }
        // An INSERT without RETURNING yields no rows, so only failure is tested, not which kind of
        // step came back.
        if (auto step = stmt->step(); !step) {
            return std::unexpected("sqlite insert benchmark failed: " + step.error());
        }
        // SQLite keeps this value per connection and a later insert on it replaces it, so it is
        // read straight after the step, before the commit work begins.
        const std::int64_t id = db.last_insert_rowid();
        IndexedCommit commit(*store.index, db);
        // The id is returned only once finish has succeeded; on failure the caller gets the error
        // and no id. store.index is dereferenced just above, so it must be set.
        if (auto done = commit.finish(*tx, {}); !done) {
            return std::unexpected("sqlite insert benchmark failed: " + done.error());
        }
        return id;
    });
}

std::expected<std::vector<BenchmarkRun>, std::string> benchmark_summary(KnowledgeStore& store) {
    using Result = std::expected<std::vector<BenchmarkRun>, std::string>;
    const std::string_view failed = "sqlite query benchmark summary failed: ";
    return read_knowledge<std::vector<BenchmarkRun>>(store, failed, [&](sqlite::Connection& db) -> Result {
        // Row id stands for age: the highest ids come first. The limit is written out in the SQL,
        // so it has to be changed together with kSummaryRuns.
        auto stmt = db.prepare(
            "SELECT id, model_id, capability, backend, chip, ram_gb, ttft_ms, tokens_per_sec, "
            "peak_memory_mb, quality_score, recorded_at\n"
            "FROM benchmark_runs ORDER BY id DESC LIMIT 30");
        if (!stmt) return std::unexpected("sqlite prepare benchmark summary failed: " + stmt.error());
        std::vector<BenchmarkRun> runs;
        // `first` only picks the error text. With two stored runs the steps give row, row, done: a
        // failure in the first is reported as a failed query, one in the second or third as a
        // failed decode.
        for (bool first = true;; first = false) {
            auto step = stmt->step();
            if (!step) {
                const char* prefix = first ? "sqlite query benchmark summary failed: "
                                           : "sqlite decode benchmark failed: ";
                return std::unexpected(prefix + step.error());
            }
            if (*step == sqlite::Step::done) break;
            auto run = read_run(*stmt);
            // One unreadable row fails the whole summary; runs already collected are dropped.
            if (!run) return std::unexpected("sqlite decode benchmark failed: " + run.error());
            runs.push_back(std::move(*run));
        }
        // An empty table reaches done on the first step and gives an empty list, not an error.
        return runs;
    });
}

}  // namespace ternivaldo::knowledge
