/*
 * Publishes the opened folder through an atomic pointer and lets each thread keep its own copy,
 * reloaded only when a generation number differs. recheck stores the folder before its number and
 * current loads them in the opposite order, so a new number is never paired with an older folder.
 */
#include "core/gateway/static_folder.hpp"

#include "core/common/thread_role.hpp"

namespace ternivaldo::gateway {
namespace {

// Starts at 1 because 0 stands for nothing opened yet. Threads hold one copy for all StaticFolder
// objects, so numbers must not repeat between them.
std::atomic<std::uint64_t> next_generation{1};

struct ThreadCopy {
    std::uint64_t generation = 0;
    std::shared_ptr<const OpenFolder> folder;
};
thread_local ThreadCopy thread_copy;

}  // namespace

StaticFolder::StaticFolder(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {
    if (folder_) recheck();
}

void StaticFolder::recheck() {
    if (!folder_) return;
    common::check_may_block("static folder check");
    const std::scoped_lock lock(recheck_lock_);
    checked_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    auto opened = OpenFolder::open(*folder_);
    const auto current = open_.load(std::memory_order_acquire);
    // The same folder keeps its descriptor: only a change closes one under the loops.
    if (opened && current && opened->same_as(*current)) return;
    open_.store(std::move(opened), std::memory_order_release);
    generation_.store(next_generation.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

boost::asio::awaitable<void> StaticFolder::recheck_when_due(common::BlockingPool& pool) {
    if (!folder_) co_return;
    const auto now = Clock::now();
    const auto checked_at = Clock::time_point(Clock::duration(checked_at_.load(std::memory_order_relaxed)));
    // The exchange runs only when a look is due, and one caller finds false there; the others go
    // on without waiting.
    if (now - checked_at >= kRecheckAfter && !checking_.exchange(true, std::memory_order_acquire)) {
        auto look = [this] { recheck(); };
        co_await common::run_blocking(pool, std::move(look));
        checking_.store(false, std::memory_order_release);
    }
}

const OpenFolder* StaticFolder::current() const {
    // If a swap falls between the two loads, the newer folder is kept under the older number and
    // the next call simply loads again.
    const auto generation = generation_.load(std::memory_order_acquire);
    if (thread_copy.generation != generation) {
        thread_copy.folder = open_.load(std::memory_order_acquire);
        thread_copy.generation = generation;
    }
    return thread_copy.folder.get();
}

}  // namespace ternivaldo::gateway
