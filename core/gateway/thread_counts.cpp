#include "core/gateway/thread_counts.hpp"

#include "core/platform/thread_priority.hpp"
#include "core/platform/usable_cpus.hpp"

#include <algorithm>

namespace ternivaldo::gateway {

ThreadCounts thread_counts_for(unsigned cpus) {
    cpus = std::max(1u, cpus);
    return {.loops = std::min(cpus, cpus / 2 + 1), .waited_for = std::max(2u, cpus / 4 + 1), .background = std::max(1u, cpus / 4)};
}

ThreadCounts thread_counts() { return thread_counts_for(platform::usable_cpus()); }

std::shared_ptr<common::BlockingPool> make_blocking_pool(const ThreadCounts& counts) {
    // Work a person waits for runs as the loops do: a search that kept a core for a whole
    // default slice would hold up a loop that shares it. Background work yields to both.
    return std::make_shared<common::BlockingPool>(counts.waited_for, counts.background, [](common::Urgency urgency) {
        platform::set_current_thread_priority(urgency == common::Urgency::background
                                                  ? platform::ThreadPriority::background
                                                  : platform::ThreadPriority::answering);
    });
}

}  // namespace ternivaldo::gateway
