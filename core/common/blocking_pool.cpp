#include "core/common/blocking_pool.hpp"

#include "core/common/io_loop.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace ternivaldo::common {

unsigned BlockingPool::default_count() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

BlockingPool::BlockingPool(unsigned threads)
    : context_(std::make_shared<boost::asio::io_context>()), work_(context_->get_executor()) {
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([context = context_] {
            // Below the connection loops: long scans and hashing yield the cores to answers.
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
            run_io_context(*context, "blocking-pool");
        });
        pthread_setname_np(threads_.back().native_handle(), "blocking-pool");
    }
}

BlockingPool::~BlockingPool() {
    work_.reset();
    for (auto& thread : threads_) {
        // The last owner may let go of the pool from inside one of its own jobs: that thread
        // keeps the context alive and ends once the queue is empty.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

bool BlockingPool::on_pool_thread() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
}

bool BlockingPool::wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(jobs_mutex_);
    return jobs_done_.wait_for(lock, bound, [this] { return jobs_ == 0; });
}

void BlockingPool::job_started() {
    std::lock_guard lock(jobs_mutex_);
    ++jobs_;
}

void BlockingPool::job_finished() {
    std::lock_guard lock(jobs_mutex_);
    if (--jobs_ == 0) jobs_done_.notify_all();
}

}  // namespace ternivaldo::common
