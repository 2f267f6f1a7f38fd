// Counts arrivals and releases every waiter once `count` of them have come. Fake peers use it
// to answer only after N requests have arrived, which proves concurrency without timing.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace ternivaldo::testing {

class Latch {
public:
    explicit Latch(std::size_t count) : remaining_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void arrive() {
        std::lock_guard lock(mu_);
        if (remaining_ > 0 && --remaining_ == 0) cv_.notify_all();
    }
    // True once released; false when `bound` passed or `stop` was requested first.
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(10), std::stop_token stop = {}) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, stop, bound, [&] { return remaining_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::size_t remaining_;
};

}  // namespace ternivaldo::testing
