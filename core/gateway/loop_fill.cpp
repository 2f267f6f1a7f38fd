#include "core/gateway/loop_fill.hpp"

#include <algorithm>

namespace ternivaldo::gateway {

LoopFill::LoopFill(std::size_t loops, unsigned per_loop)
    : loops_(std::max<std::size_t>(1, loops)), per_loop_(std::max(1u, per_loop)),
      open_(std::make_unique<std::atomic<unsigned>[]>(loops_)) {}

std::size_t LoopFill::take() {
    std::size_t fewest = 0;
    unsigned fewest_open = open_on(0);
    for (std::size_t loop = 0; loop < loops_ && fewest_open >= per_loop_; ++loop) {
        if (const unsigned open = open_on(loop); open < fewest_open) {
            fewest = loop;
            fewest_open = open;
        }
    }
    open_[fewest].fetch_add(1, std::memory_order_relaxed);
    return fewest;
}

void LoopFill::release(std::size_t loop) { open_[loop].fetch_sub(1, std::memory_order_relaxed); }

}  // namespace ternivaldo::gateway
