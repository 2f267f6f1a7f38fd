#include "core/gateway/memory_return.hpp"

#include <algorithm>

namespace ternivaldo::gateway {

MemoryReturn::MemoryReturn(boost::asio::any_io_executor timers, std::function<void()> release,
                           std::chrono::milliseconds quiet)
    : release_(std::move(release)), quiet_(quiet), timer_(std::move(timers)) {}

void MemoryReturn::connection_opened(std::size_t open) {
    std::lock_guard lock(mutex_);
    high_ = std::max(high_, open);
}

void MemoryReturn::connection_closed(std::size_t open) {
    bool load_ended = false;
    {
        std::lock_guard lock(mutex_);
        if (high_ >= kLoadConnections && open <= high_ / 8) {
            high_ = open;
            load_ended = true;
            release_when_closed_ = open > 0;
        } else if (release_when_closed_ && open == 0) {
            release_when_closed_ = false;
            load_ended = true;
        }
    }
    if (load_ended) release_();
}

void MemoryReturn::request_served() {
    if (active_.load(std::memory_order_relaxed)) return;
    active_.store(true, std::memory_order_relaxed);
    if (!armed_.exchange(true)) arm();
}

void MemoryReturn::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    timer_.cancel();
}

void MemoryReturn::arm() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    timer_.expires_after(quiet_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->on_quiet_check();
    });
}

// One period after the last check: requests since then keep the timer going; a whole quiet
// period after some requests hands the memory back.
void MemoryReturn::on_quiet_check() {
    if (active_.exchange(false)) {
        served_since_release_ = true;
        return arm();
    }
    armed_.store(false);
    // A request that came between the two lines above found the timer still armed.
    if (active_.load() && !armed_.exchange(true)) arm();
    if (!served_since_release_) return;
    served_since_release_ = false;
    release_();
}

}  // namespace ternivaldo::gateway
