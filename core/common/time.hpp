// Wall-clock times as the stores and the updater record them: whole UNIX seconds or
// milliseconds, 0 for a clock before 1970.
#pragma once
#include <chrono>
#include <cstdint>

namespace ternivaldo::common {

std::uint64_t unix_millis_at(std::chrono::system_clock::time_point at);
std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point at);

inline std::uint64_t now_unix_millis() { return unix_millis_at(std::chrono::system_clock::now()); }
inline std::uint64_t now_unix_seconds() { return unix_seconds_at(std::chrono::system_clock::now()); }

}  // namespace ternivaldo::common
