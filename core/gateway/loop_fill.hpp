// Which connection loop takes a new connection. The loops fill in turn: the first takes
// connections until it holds `per_loop`, then the next, and so on; once every loop holds that
// many, the one with the fewest. A loop with several busy connections finds its next request
// waiting when it has answered one, instead of sleeping and waking for each (every wake-up
// waits for a core, the longest on a busy or virtual machine); a light load keeps the other
// loops asleep, and as connections come the serving loops grow up to all of them.
//
//   LoopFill fill(loops.size(), kConnectionsPerLoop);
//   const std::size_t loop = fill.take();       // on the accept loop
//   ...
//   fill.release(loop);                         // when that connection ends, on any thread
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>

namespace ternivaldo::gateway {

// How many open connections a loop takes before the next loop gets one. Bench: bench/proxy.sh
// and bench/stall.sh, with TERNIVALDO_BENCH_PER_LOOP.
inline constexpr unsigned kConnectionsPerLoop = 4;

class LoopFill {
public:
    LoopFill(std::size_t loops, unsigned per_loop);

    // The loop for a new connection, which counts on it until release.
    std::size_t take();
    void release(std::size_t loop);
    unsigned open_on(std::size_t loop) const { return open_[loop].load(std::memory_order_relaxed); }

private:
    std::size_t loops_;
    unsigned per_loop_;
    // Taken on the accept loop, released on the connections' own loops.
    std::unique_ptr<std::atomic<unsigned>[]> open_;
};

}  // namespace ternivaldo::gateway
