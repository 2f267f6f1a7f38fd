// Wall time of a piece of work, for the side-by-side ratios the benchmarks print.
#pragma once
#include <chrono>
#include <functional>

namespace ternivaldo::bench {

inline double seconds_for(const std::function<void()>& work, int rounds = 1) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ternivaldo::bench
