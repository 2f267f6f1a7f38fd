// When the gateway hands its free heap memory back to the system. glibc keeps what a thread
// freed in that thread's arena for reuse, and keeps all of it when a few live blocks sit among
// the freed ones; so a large answer parsed on a loop, or a load of many connections, would stay
// resident once per loop. The memory goes back, off the loops, on three occasions:
//   - a request ends after work that held a large body (common/large_bodies.hpp) let go of
//     it, at most once per `large_body_period` (one due meanwhile follows at the period's end),
//     so that a page that polls all the time does not keep it;
//   - the gateway has served requests and then been quiet for a moment (`quiet`);
//   - a load has ended: the open connections fell to an eighth of a high mark of 512 or more,
//     and again once the last of those closed.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ternivaldo::common {
class BlockingPool;
}

namespace ternivaldo::gateway {

// The release a MemoryReturn is given: `release` posted to the pool's background threads, as it
// takes the heap's locks for a few milliseconds and no one waits for it; nothing once the pool
// has gone.
std::function<void()> release_on_background(std::weak_ptr<common::BlockingPool> pool, std::function<void()> release);

class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
public:
    // `release` hands the memory back; it is called from the timer's executor or a connection's
    // thread, and must move the work itself off the loops.
    MemoryReturn(boost::asio::any_io_executor timers, std::function<void()> release, std::chrono::milliseconds quiet,
                 std::chrono::milliseconds large_body_period);

    // Called with the count of open connections after the change, from any thread.
    void connection_opened(std::size_t open);
    void connection_closed(std::size_t open);
    // A request was served; cheap enough for every request (a few reads, and a write once a
    // period or after a large body).
    void request_served();
    // The gateway stops: no release is due any more.
    void stop();

private:
    void arm();
    void on_quiet_check();
    void release_after_large_body();
    void on_release_due();

    static constexpr std::size_t kLoadConnections = 512;
    const std::function<void()> release_;
    const std::chrono::milliseconds quiet_;
    const std::chrono::milliseconds large_body_period_;

    std::atomic<bool> active_{false};  // a request was served since the last check
    std::atomic<bool> armed_{false};
    bool served_since_release_ = false;  // touched by the checks only, which run one at a time
    std::atomic<std::uint64_t> large_bodies_seen_;

    std::mutex mutex_;  // guards the timers, the load marks and the large-body release's times
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer due_timer_;
    bool stopped_ = false;
    std::size_t high_ = 0;  // the most connections open at once since the last load ended
    bool release_when_closed_ = false;  // a load ended with connections open
    std::chrono::steady_clock::time_point next_large_release_{};  // none before it
    bool release_due_ = false;  // due_timer_ waits for next_large_release_
};

}  // namespace ternivaldo::gateway
