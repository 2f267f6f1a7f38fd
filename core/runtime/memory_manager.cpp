/*
 * Tracks which models count as resident and decides whether another fits the tier's budget,
 * evicting to make room. acquire, release and snapshot run their work as callbacks through locked,
 * so the check, the evictions and the insertion in acquire form one step. Totals are summed from
 * the table when needed and not stored, so they cannot drift from it. The JSON writers at the end
 * work on returned copies, outside the lock.
 */
#include "core/runtime/memory_manager.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/common/time.hpp"

namespace ternivaldo::runtime {

namespace {

std::uint64_t sum_mb(const std::vector<LoadedModel>& models) {
    std::uint64_t total = 0;
    for (const auto& m : models) total += m.memory_mb;
    return total;
}

// J picks the key order: ordered_json keeps the order of the assignments below, plain json sorts
// the keys.
template <class J>
J loaded_model_json(const LoadedModel& m) {
    J out = J::object();
    out["modelId"] = m.model_id;
    out["memoryMb"] = m.memory_mb;
    out["loadPolicy"] = m.load_policy;
    out["lastUsedAt"] = m.last_used_at;
    return out;
}

template <class J>
J status_json(const MemoryStatus& status) {
    J models = J::array();
    for (const auto& m : status.loaded_models) models.push_back(loaded_model_json<J>(m));
    J out = J::object();
    out["ok"] = status.ok;
    out["tier"] = status.tier;
    out["budgetMb"] = status.budget_mb;
    out["allocatedMb"] = status.allocated_mb;
    out["availableMb"] = status.available_mb;
    out["loadedModels"] = std::move(models);
    return out;
}

// Written without the sum so that a huge request cannot wrap around and fit.
bool fits(std::uint64_t budget, std::uint64_t allocated, std::uint64_t wanted) {
    return wanted <= budget && allocated <= budget - wanted;
}

}  // namespace

// Exact match: a misspelt tier, or one in another case, gets the smallest budget, 4500, and no
// error.
std::uint64_t memory_budget_mb(std::string_view tier) {
    if (tier == "studio-64gb") return 44000;
    if (tier == "pro-32gb") return 20000;
    if (tier == "standard-16gb") return 9500;
    return 4500;
}

// The budget is computed from the member tier_, since the parameter has been moved from by then;
// this relies on tier_ being declared before budget_mb_. An empty clock is replaced because
// calling an empty std::function throws.
MemoryManager::MemoryManager(std::string tier, Clock clock)
    : tier_(std::move(tier)),
      budget_mb_(memory_budget_mb(tier_)),
      clock_(clock ? std::move(clock) : Clock([] { return common::now_unix_seconds(); })) {}

// A callback must not return a pointer or iterator into the table, because its result is used
// after the lock is released.
template <class F>
auto MemoryManager::locked(F&& fn) {
    auto result = residents_.with(std::forward<F>(fn));
    if (!result) throw std::logic_error("memory manager lock");
    return std::move(*result);
}

AcquireResult MemoryManager::acquire(std::string_view model_id, std::uint64_t memory_mb,
                                     std::string_view load_policy) {
    return locked([&](std::vector<LoadedModel>& residents) {
        const std::uint64_t now = clock_();
        AcquireResult result;
        result.budget_mb = budget_mb_;
        // A resident model is only touched: the new size and policy are ignored and nothing is
        // evicted, even for an exclusive request.
        auto resident = std::ranges::find(residents, model_id, &LoadedModel::model_id);
        if (resident != residents.end()) {
            resident->last_used_at = now;
            result.granted = true;
            result.allocated_mb = sum_mb(residents);
            return result;
        }
        if (load_policy == kExclusiveGpu) {
            for (auto& m : residents) result.evicted_models.push_back(std::move(m.model_id));
            residents.clear();
        } else {
            // With a budget of 9500 and residents of 6200 (used at 10) and 3200 (used at 20), a
            // request for 768 finds 9400 > 8732, evicts the 6200 and then fits, leaving 3968
            // allocated.
            while (!residents.empty() && !fits(budget_mb_, sum_mb(residents), memory_mb)) {
                // min_element keeps the first of equal values: ties go by insertion order.
                auto oldest = std::ranges::min_element(residents, {}, &LoadedModel::last_used_at);
                result.evicted_models.push_back(std::move(oldest->model_id));
                residents.erase(oldest);
            }
        }
        const std::uint64_t allocated = sum_mb(residents);
        // By now this holds only if the request alone exceeds the budget. The refusal still lists
        // the ids already evicted.
        if (!fits(budget_mb_, allocated, memory_mb)) {
            result.allocated_mb = allocated;
            return result;
        }
        residents.push_back(LoadedModel{std::string(model_id), memory_mb, std::string(load_policy), now});
        result.granted = true;
        result.allocated_mb = allocated + memory_mb;
        return result;
    });
}

std::vector<std::string> MemoryManager::release(const std::optional<std::string>& model_id) {
    return locked([&](std::vector<LoadedModel>& residents) {
        std::vector<std::string> released;
        if (!model_id) {
            for (auto& m : residents) released.push_back(std::move(m.model_id));
            residents.clear();
            return released;
        }
        auto it = std::ranges::find(residents, *model_id, &LoadedModel::model_id);
        if (it != residents.end()) {
            released.push_back(std::move(it->model_id));
            residents.erase(it);
        }
        return released;
    });
}

MemoryStatus MemoryManager::snapshot() {
    return locked([&](std::vector<LoadedModel>& residents) {
        MemoryStatus status;
        status.tier = tier_;
        status.budget_mb = budget_mb_;
        status.allocated_mb = sum_mb(residents);
        // Unsigned subtraction would wrap if the table exceeded the budget, which with_residents
        // can bring about.
        status.available_mb = status.allocated_mb > budget_mb_ ? 0 : budget_mb_ - status.allocated_mb;
        status.loaded_models = residents;
        return status;
    });
}

nlohmann::ordered_json memory_status_json(const MemoryStatus& status) {
    return status_json<nlohmann::ordered_json>(status);
}

nlohmann::json memory_status_value(const MemoryStatus& status) {
    return status_json<nlohmann::json>(status);
}

nlohmann::json acquire_result_value(const AcquireResult& result) {
    return {{"granted", result.granted},
            {"evictedModels", result.evicted_models},
            {"allocatedMb", result.allocated_mb},
            {"budgetMb", result.budget_mb}};
}

}  // namespace ternivaldo::runtime
