// A count of work in flight that a stop waits for: the pool's jobs, the server's accept loop
// and connections. Held by shared_ptr, so that a piece of work that ends after its owner
// (a pool or server already let go) still counts down into a live counter.
//
//   auto jobs = std::make_shared<InFlight>();
//   post(executor, [hold = InFlight::Hold(jobs)] { ...; });   // counted until `hold` goes
//   if (!jobs->wait_ended(bound)) { /* work still runs: keep what it touches alive */ }
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace ternivaldo::common {

class InFlight {
public:
    // One piece of work, counted from construction until it is destroyed; moves hand it over.
    class Hold {
    public:
        explicit Hold(std::shared_ptr<InFlight> count);
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold();
        // Counts the work as ended now, before the hold itself goes.
        void release();

    private:
        std::shared_ptr<InFlight> count_;
    };

    void started_one();
    void finished_one();
    // True once nothing is in flight, within `bound`.
    bool wait_ended(std::chrono::milliseconds bound);

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t live_ = 0;
};

}  // namespace ternivaldo::common
