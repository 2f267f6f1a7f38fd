/*
 * Counts the scopes that held a large body as they end; release and acquire make the work before a
 * count visible to its reader.
 */
#include "core/common/large_bodies.hpp"

#include <atomic>

namespace ternivaldo::common {
namespace {

std::atomic<std::uint64_t> let_go{0};

}  // namespace

LargeBodyMark::~LargeBodyMark() {
    if (large_) let_go.fetch_add(1, std::memory_order_release);
}

std::uint64_t large_bodies_let_go() { return let_go.load(std::memory_order_acquire); }

}  // namespace ternivaldo::common
