/*
 * Pins how the memory manager shares a fixed budget, set by the tier name, among resident models.
 * Scripted sequences feed acquire a controlled clock and compare the grant, the evictions and the
 * running total after each step, then the residents left at the end. Further tests cover repeated
 * acquires, release, the two JSON forms of a snapshot, and the refusal to work once an exception
 * has escaped while the residents were held.
 */
#include "core/runtime/memory_manager.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/json_writer.hpp"

namespace ternivaldo::runtime {
namespace {

using Ids = std::vector<std::string>;

// One step of a scripted sequence: at clock `now`, acquire (or release when mb is absent).
struct Step {
    std::uint64_t now;
    std::string model;
    // The loop in AcquireSequences dereferences this for each step, so a row in that table must
    // carry a value.
    std::optional<std::uint64_t> mb;
    std::string policy;
    bool granted;
    // Compared as a list, so the order of eviction matters as well as the names.
    Ids evicted;
    // The total after the step, also when it was refused: evictions made on the way are already
    // taken off.
    std::uint64_t allocated;
};

struct Sequence {
    std::string name;
    std::string tier;
    std::vector<Step> steps;
    Ids resident_after;
};

TEST(MemoryManager, BudgetByTierIsExact) {
    // Tier names match by exact case, and an unknown or empty one gets the smallest budget, 4500.
    // The snapshot still reports the name as it was given.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"studio-64gb", 44000}, {"pro-32gb", 20000},    {"standard-16gb", 9500},
        {"lite-8gb", 4500},     {"STUDIO-64GB", 4500}, {"", 4500},
    };
    for (auto [tier, budget] : cases) {
        MemoryManager m{std::string(tier)};
        EXPECT_EQ(m.budget_mb(), budget) << tier;
        EXPECT_EQ(m.snapshot().tier, tier);
    }
}

TEST(MemoryManager, AcquireSequences) {
    // Eviction runs from the oldest last use and stops once the request fits. With a budget of
    // 4500, A and B at 2000 each plus C at 1000 make 5000, so A goes and 3000 remain. In the tie
    // case, 4500 + 2000 needs two rounds: without A it is still 5000, without B it is 3500. A
    // request of 5200 can't fit at all, yet the residents are gone by the time it is refused. In
    // the last case 1 + UINT64_MAX would wrap to 0 and seem to fit.
    const Sequence sequences[] = {
        {"fits beside nothing",
         "standard-16gb",
         {{10, "qwen3.5:4b", 3800, "keep-warm", true, {}, 3800}},
         {"qwen3.5:4b"}},
        {"exactly the budget",
         "lite-8gb",
         {{10, "a", 4500, "on-demand", true, {}, 4500}},
         {"a"}},
        {"least recently used goes first",
         "lite-8gb",
         {{100, "A", 2000, "keep-warm", true, {}, 2000},
          {200, "B", 2000, "keep-warm", true, {}, 4000},
          {300, "C", 1000, "on-demand", true, {"A"}, 3000}},
         {"B", "C"}},
        {"a touch refreshes the last use",
         "lite-8gb",
         {{100, "A", 2000, "keep-warm", true, {}, 2000},
          {200, "B", 2000, "keep-warm", true, {}, 4000},
          {300, "A", 9999, "exclusive-gpu", true, {}, 4000},
          {400, "C", 1000, "on-demand", true, {"B"}, 3000}},
         {"A", "C"}},
        {"equal last use: the earlier resident goes first",
         "lite-8gb",
         {{100, "A", 1500, "keep-warm", true, {}, 1500},
          {100, "B", 1500, "keep-warm", true, {}, 3000},
          {100, "C", 1500, "keep-warm", true, {}, 4500},
          {100, "D", 2000, "keep-warm", true, {"A", "B"}, 3500}},
         {"C", "D"}},
        {"exclusive evicts everything even when it would fit",
         "standard-16gb",
         {{1, "A", 1000, "keep-warm", true, {}, 1000},
          {2, "B", 1000, "keep-warm", true, {}, 2000},
          {3, "flux", 5200, "exclusive-gpu", true, {"A", "B"}, 5200}},
         {"flux"}},
        {"too big: refused, evictions stand",
         "lite-8gb",
         {{1, "A", 1000, "keep-warm", true, {}, 1000},
          {2, "B", 1000, "keep-warm", true, {}, 2000},
          {3, "huge", 5200, "on-demand", false, {"A", "B"}, 0}},
         {}},
        {"too big with exclusive",
         "lite-8gb",
         {{1, "A", 1000, "keep-warm", true, {}, 1000},
          {3, "huge", 5200, "exclusive-gpu", false, {"A"}, 0}},
         {}},
        {"a request that would wrap around the sum is refused",
         "lite-8gb",
         {{1, "A", 1, "keep-warm", true, {}, 1},
          {2, "B", UINT64_MAX, "keep-warm", false, {"A"}, 0}},
         {}},
    };
    for (const auto& seq : sequences) {
        std::uint64_t now = 0;
        // The clock reads now by reference, so now is declared before the manager and must be set
        // before each acquire. A fresh manager for each sequence keeps residents from leaking into
        // the next one.
        MemoryManager m(seq.tier, [&] { return now; });
        for (const auto& step : seq.steps) {
            now = step.now;
            const auto r = m.acquire(step.model, *step.mb, step.policy);
            EXPECT_EQ(r.granted, step.granted) << seq.name << ": " << step.model;
            EXPECT_EQ(r.evicted_models, step.evicted) << seq.name << ": " << step.model;
            EXPECT_EQ(r.allocated_mb, step.allocated) << seq.name << ": " << step.model;
            EXPECT_EQ(r.budget_mb, m.budget_mb());
        }
        Ids resident;
        for (const auto& lm : m.snapshot().loaded_models) resident.push_back(lm.model_id);
        EXPECT_EQ(resident, seq.resident_after) << seq.name;
    }
}

TEST(MemoryManager, TouchKeepsTheFirstGrant) {
    std::uint64_t now = 5;
    MemoryManager m("standard-16gb", [&] { return now; });
    m.acquire("a", 1000, "keep-warm");
    now = 9;
    // The second acquire of a resident model refreshes its last use and nothing else: the 3000 MB
    // and the new policy are ignored.
    m.acquire("a", 3000, "on-demand");
    const auto snap = m.snapshot();
    ASSERT_EQ(snap.loaded_models.size(), 1u);
    EXPECT_EQ(snap.loaded_models[0].memory_mb, 1000u);
    EXPECT_EQ(snap.loaded_models[0].load_policy, "keep-warm");
    EXPECT_EQ(snap.loaded_models[0].last_used_at, 9u);
}

TEST(MemoryManager, ReleaseAndSnapshotForms) {
    std::uint64_t now = 42;
    MemoryManager m("standard-16gb", [&] { return now; });
    EXPECT_EQ(common::to_json_text(memory_status_json(m.snapshot())),
              R"({"ok":true,"tier":"standard-16gb","budgetMb":9500,"allocatedMb":0,"availableMb":9500,"loadedModels":[]})");
    m.acquire("a", 1000, "keep-warm");
    m.acquire("b", 2000, "on-demand");
    EXPECT_EQ(common::to_json_text(memory_status_json(m.snapshot())),
              R"({"ok":true,"tier":"standard-16gb","budgetMb":9500,"allocatedMb":3000,"availableMb":6500,)"
              R"("loadedModels":[{"modelId":"a","memoryMb":1000,"loadPolicy":"keep-warm","lastUsedAt":42},)"
              R"({"modelId":"b","memoryMb":2000,"loadPolicy":"on-demand","lastUsedAt":42}]})");
    // The same snapshot in two forms: memory_status_json keeps a fixed field order, while
    // memory_status_value sorts its keys alphabetically.
    EXPECT_EQ(common::to_json_text(memory_status_value(m.snapshot())),
              R"({"allocatedMb":3000,"availableMb":6500,"budgetMb":9500,"loadedModels":[)"
              R"({"lastUsedAt":42,"loadPolicy":"keep-warm","memoryMb":1000,"modelId":"a"},)"
              R"({"lastUsedAt":42,"loadPolicy":"on-demand","memoryMb":2000,"modelId":"b"}],)"
              R"("ok":true,"tier":"standard-16gb"})");
    // A policy name the manager does not know is accepted, and 1 MB on top of 3000 gives 3001.
    EXPECT_EQ(common::to_json_text(acquire_result_value(m.acquire("c", 1, "x"))),
              R"({"allocatedMb":3001,"budgetMb":9500,"evictedModels":[],"granted":true})");

    // Releasing an unknown model is no error and returns an empty list. Without a name the call
    // frees whatever is left, here a and c, since b has just gone.
    EXPECT_EQ(m.release(std::string("missing")), Ids{});
    EXPECT_EQ(m.release(std::string("b")), Ids{"b"});
    EXPECT_EQ(m.release(std::nullopt), (Ids{"a", "c"}));
    EXPECT_EQ(m.snapshot().allocated_mb, 0u);
    EXPECT_EQ(m.release(std::nullopt), Ids{});
}

TEST(MemoryManager, ABrokenLockEndsEveryLaterRequest) {
    MemoryManager m("lite-8gb");
    // An exception that escapes the callback may leave the residents half changed, so from then on
    // snapshot, acquire and release throw instead of working on them.
    EXPECT_THROW(m.with_residents([](std::vector<LoadedModel>&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // A plain try block is used because the message is checked as well as the type.
    try {
        (void)m.snapshot();
        FAIL() << "snapshot on a broken lock must not answer";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "memory manager lock");
    }
    EXPECT_THROW(m.acquire("a", 1, "keep-warm"), std::logic_error);
    EXPECT_THROW(m.release(std::nullopt), std::logic_error);
}

}  // namespace
}  // namespace ternivaldo::runtime
