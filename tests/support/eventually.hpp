// Repeats `probe` until it holds or `bound` passes: for what another process or thread does,
// where a test can only look.
#pragma once
#include <chrono>
#include <thread>

namespace ternivaldo::testing {

template <class F>
bool eventually(F probe, std::chrono::milliseconds bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) return true;
        std::this_thread::sleep_for(step);
    }
    return probe();
}

}  // namespace ternivaldo::testing
