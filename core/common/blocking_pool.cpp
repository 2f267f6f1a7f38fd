#include "core/common/blocking_pool.hpp"

#include "core/common/io_loop.hpp"
#include "core/common/thread_role.hpp"
#include "core/platform/thread_priority.hpp"

#include <pthread.h>

#include <algorithm>
#include <cassert>

namespace ternivaldo::common {

// A quarter of the hardware threads and one more. A split search on more gains little (its
// vector scoring is bound by memory, not cores), and two searches at once then keep only this
// many cores busy: with half, the connection loops queued behind them for a core.
unsigned BlockingPool::default_count() { return std::max(2u, std::thread::hardware_concurrency() / 4 + 1); }

unsigned BlockingPool::default_background_count() { return std::max(1u, std::thread::hardware_concurrency() / 4); }

BlockingPool::BlockingPool(unsigned threads, unsigned background_threads) {
    start(waited_for_, std::max(1u, threads), Urgency::waited_for, "blocking-pool");
    // Background work yields the cores to answers and to the work a person waits for.
    start(background_, background_threads, Urgency::background, "pool-background");
}

void BlockingPool::start(Threads& group, unsigned count, Urgency urgency, const char* name) {
    for (unsigned i = 0; i < count; ++i) {
        group.threads.emplace_back([context = group.context, urgency, name] {
            // Work a person waits for runs as the loops do: a search that kept a core for a
            // whole default slice would hold up a loop that shares it for milliseconds.
            platform::set_current_thread_priority(urgency == Urgency::background ? platform::ThreadPriority::background
                                                                                 : platform::ThreadPriority::answering);
            set_thread_role(ThreadRole::blocking_pool);
            run_io_context(*context, name);
        });
        pthread_setname_np(group.threads.back().native_handle(), name);
    }
}

BlockingPool::~BlockingPool() {
    waited_for_.work.reset();
    background_.work.reset();
    for (auto* group : {&waited_for_, &background_}) {
        for (auto& thread : group->threads) {
            // The last owner may let go of the pool from inside one of its own jobs: that thread
            // keeps the context alive and ends once the queue is empty.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
    }
}

boost::asio::any_io_executor BlockingPool::executor(Urgency urgency) {
    assert(urgency != Urgency::background || !background_.threads.empty());
    return (urgency == Urgency::background ? background_ : waited_for_).context->get_executor();
}

bool BlockingPool::on_pool_thread() const {
    const auto self = std::this_thread::get_id();
    const auto mine = [self](const std::thread& t) { return t.get_id() == self; };
    return std::ranges::any_of(waited_for_.threads, mine) || std::ranges::any_of(background_.threads, mine);
}

bool BlockingPool::wait_idle(std::chrono::milliseconds bound) { return jobs_->wait_ended(bound); }

}  // namespace ternivaldo::common
