#include "core/gateway/memory_return.hpp"

#include "core/common/blocking_pool.hpp"
#include "core/common/large_bodies.hpp"

#include <algorithm>

namespace ternivaldo::gateway {

std::function<void()> release_on_background(std::weak_ptr<common::BlockingPool> pool, std::function<void()> release) {
    return [pool = std::move(pool), release = std::move(release)] {
        if (auto p = pool.lock()) p->post_job(release, common::Urgency::background);
    };
}

MemoryReturn::MemoryReturn(boost::asio::any_io_executor timers, std::function<void()> release,
                           std::chrono::milliseconds quiet, std::chrono::milliseconds large_body_period)
    : release_(std::move(release)), quiet_(quiet), large_body_period_(large_body_period),
      large_bodies_seen_(common::large_bodies_let_go()), timer_(timers), due_timer_(std::move(timers)) {}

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
    const std::uint64_t let_go = common::large_bodies_let_go();
    if (let_go != large_bodies_seen_.load(std::memory_order_relaxed) && large_bodies_seen_.exchange(let_go) != let_go)
        release_after_large_body();
    if (active_.load(std::memory_order_relaxed)) return;
    active_.store(true, std::memory_order_relaxed);
    if (!armed_.exchange(true)) arm();
}

void MemoryReturn::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    timer_.cancel();
    due_timer_.cancel();
}

void MemoryReturn::release_after_large_body() {
    std::unique_lock lock(mutex_);
    if (stopped_ || release_due_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_large_release_) {
        // Within a period of the last one: this release comes at the period's end.
        release_due_ = true;
        due_timer_.expires_at(next_large_release_);
        due_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->on_release_due();
        });
        return;
    }
    next_large_release_ = now + large_body_period_;
    lock.unlock();
    release_();
}

void MemoryReturn::on_release_due() {
    {
        std::lock_guard lock(mutex_);
        release_due_ = false;
        if (stopped_) return;
        next_large_release_ = std::chrono::steady_clock::now() + large_body_period_;
    }
    release_();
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
