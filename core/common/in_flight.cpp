/*
 * Counts work under a mutex and wakes the waiters when the count reaches zero.
 */
#include "core/common/in_flight.hpp"

#include <utility>

namespace ternivaldo::common {

InFlight::Hold::Hold(std::shared_ptr<InFlight> count) : count_(std::move(count)) { count_->started_one(); }

InFlight::Hold::~Hold() { release(); }

void InFlight::Hold::release() {
    // Taking the pointer out first makes a second release, or the destructor after a release or a
    // move, count nothing.
    if (auto count = std::exchange(count_, nullptr)) count->finished_one();
}

void InFlight::started_one() {
    std::lock_guard lock(mutex_);
    ++live_;
}

void InFlight::finished_one() {
    std::lock_guard lock(mutex_);
    if (--live_ == 0) ended_.notify_all();
}

bool InFlight::wait_ended(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, bound, [this] { return live_ == 0; });
}

}  // namespace ternivaldo::common
