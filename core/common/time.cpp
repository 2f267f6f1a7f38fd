/*
 * Turns a system clock time into whole UNIX milliseconds or seconds; a negative count becomes 0,
 * since the cast to unsigned would otherwise make it a huge number.
 */
#include "core/common/time.hpp"

namespace ternivaldo::common {

std::uint64_t unix_millis_at(std::chrono::system_clock::time_point at) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point at) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace ternivaldo::common
