// Whether the static web folder can be served (it exists), known without a file call on a loop:
// checked at the start, then again on the blocking pool once the last check is older than
// kRecheckAfter, by the first request to find it so; the requests meanwhile take the last
// answer. A folder made or removed while the gateway runs counts within about that long. The
// fallback and the status route decide by it.
//
//   StaticFolder folder(config.static_web_dir);                       // the start's check
//   if (const auto* dir = co_await folder.usable(*state.blocking)) ... // on a loop
#pragma once
#include "core/common/blocking_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

namespace ternivaldo::gateway {

class StaticFolder {
public:
    static constexpr std::chrono::milliseconds kRecheckAfter{500};

    explicit StaticFolder(std::optional<std::filesystem::path> folder);
    StaticFolder(const StaticFolder&) = delete;
    StaticFolder& operator=(const StaticFolder&) = delete;

    // The folder when it can be served, else null. Valid as long as this object.
    boost::asio::awaitable<const std::filesystem::path*> usable(common::BlockingPool& pool);

private:
    using Clock = std::chrono::steady_clock;

    const std::optional<std::filesystem::path> folder_;
    std::atomic<bool> exists_{false};
    std::atomic<Clock::rep> checked_at_{0};
    std::atomic<bool> checking_{false};
};

}  // namespace ternivaldo::gateway
