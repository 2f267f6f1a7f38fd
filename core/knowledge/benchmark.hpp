// Knowledge statistics and the benchmark runs that page scripts record and read back.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json_reader.hpp"
#include "core/knowledge/store.hpp"

namespace ternivaldo::knowledge {

struct KnowledgeStats {
    bool ok = true;
    std::string storage_mode;
    std::optional<std::string> db_path;
    std::int64_t evidence_count = 0;
    std::int64_t vector_count = 0;
    std::int64_t benchmark_count = 0;
};

// The record in declared order (it is written directly as an answer).
nlohmann::ordered_json knowledge_stats_json(const KnowledgeStats& stats);

// A count that cannot be taken is an error, never a silent 0.
std::expected<KnowledgeStats, std::string> knowledge_stats(KnowledgeStore& store);

struct BenchmarkRecordRequest {
    std::string model_id;
    std::string capability;
    std::string backend;
    std::string chip;
    std::uint64_t ram_gb = 0;
    double ttft_ms = 0;
    double tokens_per_sec = 0;
    double peak_memory_mb = 0;
    std::optional<double> quality_score;
};

extern const common::RecordSpec<BenchmarkRecordRequest> kBenchmarkRecordRequest;

struct BenchmarkRun {
    std::int64_t id = 0;
    std::string model_id;
    std::string capability;
    std::string backend;
    std::string chip;
    std::int64_t ram_gb = 0;
    double ttft_ms = 0;
    double tokens_per_sec = 0;
    double peak_memory_mb = 0;
    std::optional<double> quality_score;
    std::int64_t recorded_at = 0;
};

// Keys sorted; reals that are not finite as null.
nlohmann::json benchmark_run_json(const BenchmarkRun& run);

inline constexpr int kSummaryRuns = 30;

// Gives the new run's row id. The write waits for another program's lock until the store's
// `write_wait` after `asked_at` at most.
std::expected<std::int64_t, std::string> record_benchmark(
    KnowledgeStore& store, const BenchmarkRecordRequest& request,
    std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now());
// The newest runs first, at most kSummaryRuns.
std::expected<std::vector<BenchmarkRun>, std::string> benchmark_summary(KnowledgeStore& store);

}  // namespace ternivaldo::knowledge
