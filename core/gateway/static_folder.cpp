#include "core/gateway/static_folder.hpp"

#include "core/common/thread_role.hpp"

namespace ternivaldo::gateway {
namespace {

// Its metadata can be read: it exists.
bool folder_exists(const std::filesystem::path& folder) {
    common::check_may_block("static folder check");
    std::error_code ec;
    return std::filesystem::exists(folder, ec) && !ec;
}

}  // namespace

StaticFolder::StaticFolder(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {
    if (!folder_) return;
    exists_.store(folder_exists(*folder_));
    checked_at_.store(Clock::now().time_since_epoch().count());
}

boost::asio::awaitable<const std::filesystem::path*> StaticFolder::usable(common::BlockingPool& pool) {
    if (!folder_) co_return nullptr;
    const auto now = Clock::now();
    const auto checked_at = Clock::time_point(Clock::duration(checked_at_.load(std::memory_order_relaxed)));
    if (now - checked_at >= kRecheckAfter && !checking_.exchange(true, std::memory_order_acquire)) {
        auto check = [this] { return folder_exists(*folder_); };
        exists_.store(co_await common::run_blocking(pool, std::move(check)), std::memory_order_relaxed);
        checked_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        checking_.store(false, std::memory_order_release);
    }
    co_return exists_.load(std::memory_order_relaxed) ? &*folder_ : nullptr;
}

}  // namespace ternivaldo::gateway
