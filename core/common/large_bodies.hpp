// Work that held a large body in memory says so when it lets go of it, so that the gateway can
// hand the memory back soon after, even while requests keep coming (gateway/memory_return.hpp).
//
//   common::LargeBodyMark mark;   // first in the scope that holds the body and what is made of it
//   ...
//   mark.holds(body.size());      // once the body has arrived
#pragma once
#include <cstddef>
#include <cstdint>

namespace ternivaldo::common {

class LargeBodyMark {
public:
    // A body from this size on is large: the allocator keeps what such work freed, in the
    // arena of the thread that freed it.
    static constexpr std::size_t kLargeBytes = 4u << 20;

    LargeBodyMark() = default;
    explicit LargeBodyMark(std::size_t bytes) { holds(bytes); }
    ~LargeBodyMark();
    LargeBodyMark(const LargeBodyMark&) = delete;
    LargeBodyMark& operator=(const LargeBodyMark&) = delete;

    void holds(std::size_t bytes) { large_ = large_ || bytes >= kLargeBytes; }

private:
    bool large_ = false;
};

// How many large bodies have been let go of since the start; it only grows.
std::uint64_t large_bodies_let_go();

}  // namespace ternivaldo::common
