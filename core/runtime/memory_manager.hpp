// Bookkeeping of model memory: a budget by hardware tier and the resident models, evicted
// least recently used first. It never loads or unloads anything on a model server.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/poisonable_lock.hpp"

namespace ternivaldo::runtime {

inline constexpr std::string_view kExclusiveGpu = "exclusive-gpu";

struct LoadedModel {
    std::string model_id;
    std::uint64_t memory_mb = 0;
    std::string load_policy;
    std::uint64_t last_used_at = 0;  // UNIX seconds of the last grant or touch
};

struct AcquireResult {
    bool granted = false;
    std::vector<std::string> evicted_models;  // in eviction order
    std::uint64_t allocated_mb = 0;
    std::uint64_t budget_mb = 0;
};

struct MemoryStatus {
    bool ok = true;
    std::string tier;
    std::uint64_t budget_mb = 0;
    std::uint64_t allocated_mb = 0;
    std::uint64_t available_mb = 0;
    std::vector<LoadedModel> loaded_models;
};

std::uint64_t memory_budget_mb(std::string_view tier);

class MemoryManager {
public:
    // Whole UNIX seconds, 0 before 1970.
    using Clock = std::function<std::uint64_t()>;

    explicit MemoryManager(std::string tier, Clock clock = {});

    // A broken lock (an earlier holder failed) throws std::logic_error("memory manager lock"):
    // the request ends without an answer, the process goes on.
    AcquireResult acquire(std::string_view model_id, std::uint64_t memory_mb,
                          std::string_view load_policy);
    // One id, or every resident id when none is given; the ids actually released.
    std::vector<std::string> release(const std::optional<std::string>& model_id);
    MemoryStatus snapshot();

    const std::string& tier() const { return tier_; }
    std::uint64_t budget_mb() const { return budget_mb_; }

    // Runs fn on the resident table under the lock; for tests that need a broken lock.
    template <class F>
    void with_residents(F&& fn) {
        (void)residents_.with(std::forward<F>(fn));
    }

private:
    template <class F>
    auto locked(F&& fn);

    std::string tier_;
    std::uint64_t budget_mb_;
    Clock clock_;
    // Kept in insertion order: that order breaks ties between equal last-use times.
    PoisonableLock<std::vector<LoadedModel>> residents_;
};

// Declared order (the runtime-memory route's body).
nlohmann::ordered_json memory_status_json(const MemoryStatus& status);
// Free JSON values (keys sorted), as embedded in other answers.
nlohmann::json memory_status_value(const MemoryStatus& status);
nlohmann::json acquire_result_value(const AcquireResult& result);

}  // namespace ternivaldo::runtime
