/*
 * Two groups of threads each run their own io_context. Jobs reach a group through executor(), and
 * a work guard keeps its threads waiting while the queue is empty. The destructor drops both
 * guards, so the threads end once the queued jobs are done.
 */
#include "core/common/blocking_pool.hpp"

#include "core/common/io_loop.hpp"
#include "core/common/thread_role.hpp"

#include <pthread.h>

#include <algorithm>
#include <cassert>

namespace ternivaldo::common {

BlockingPool::BlockingPool(unsigned threads, unsigned background_threads, PoolThreadStart on_start) {
    // At least one thread, so a waited-for job has a runner even when 0 is asked for.
    start(waited_for_, std::max(1u, threads), Urgency::waited_for, "blocking-pool", on_start);
    start(background_, background_threads, Urgency::background, "pool-background", on_start);
}

void BlockingPool::start(Threads& group, unsigned count, Urgency urgency, const char* name,
                         const PoolThreadStart& on_start) {
    for (unsigned i = 0; i < count; ++i) {
        // The lambda holds the context itself and not the pool, so a detached thread can still
        // finish its queue.
        group.threads.emplace_back([context = group.context, urgency, name, on_start] {
            set_thread_role(ThreadRole::blocking_pool);
            if (on_start) on_start(urgency);
            run_io_context(*context, name);
        });
        // Linux takes at most 15 characters here, which "pool-background" just fills.
        pthread_setname_np(group.threads.back().native_handle(), name);
    }
}

BlockingPool::~BlockingPool() {
    // Both guards go before any join: a guarded context never runs out of work, so the join would
    // hang.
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
    // With no background threads the job would stay queued with nobody to run it.
    assert(urgency != Urgency::background || !background_.threads.empty());
    return (urgency == Urgency::background ? background_ : waited_for_).context->get_executor();
}

namespace {

bool runs_on(const std::vector<std::thread>& threads) {
    const auto self = std::this_thread::get_id();
    return std::ranges::any_of(threads, [self](const std::thread& t) { return t.get_id() == self; });
}

}  // namespace

bool BlockingPool::on_pool_thread() const { return runs_on(waited_for_.threads) || runs_on(background_.threads); }

bool BlockingPool::on_waited_for_thread() const { return runs_on(waited_for_.threads); }

// A counted job that calls this waits for itself too, so it gets false after the whole bound.
bool BlockingPool::wait_idle(std::chrono::milliseconds bound) { return jobs_->wait_ended(bound); }

}  // namespace ternivaldo::common
