#include "core/gateway/connection_cap.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace ternivaldo::gateway {

std::size_t connection_cap(std::size_t descriptor_limit) {
    if (descriptor_limit == 0) return std::numeric_limits<std::size_t>::max();
    const std::size_t reserve = std::max(descriptor_limit / 4, std::min<std::size_t>(32, descriptor_limit / 2));
    return std::max<std::size_t>(1, descriptor_limit - reserve);
}

std::size_t shed_batch(std::size_t cap) { return 1 + std::min<std::size_t>(cap, 1 << 16) / 256; }

std::optional<ClientWait::Clock::time_point> ClientWait::since() const {
    const auto since = since_.load(std::memory_order_relaxed);
    if (since == kNotWaiting) return std::nullopt;
    return Clock::time_point(Clock::duration(since));
}

OpenSlot::OpenSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)), held_(true) {
    open_->fetch_add(1, std::memory_order_relaxed);
}

OpenSlot::OpenSlot(OpenSlot&& other) noexcept
    : open_(other.open_), held_(other.held_.exchange(false, std::memory_order_relaxed)) {}

bool OpenSlot::give_back() {
    if (!held_.exchange(false, std::memory_order_acq_rel)) return false;
    open_->fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void OpenSlot::take_back() {
    if (held_.exchange(true, std::memory_order_acq_rel)) return;
    open_->fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::size_t> oldest_waits(std::span<const ClientWait::Clock::time_point> since, std::size_t count) {
    std::vector<std::size_t> order(since.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    count = std::min(count, order.size());
    const auto earlier = [&](std::size_t a, std::size_t b) { return since[a] < since[b]; };
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(), earlier);
    order.resize(count);
    std::ranges::sort(order, earlier);
    return order;
}

}  // namespace ternivaldo::gateway
