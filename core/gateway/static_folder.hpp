// The static web folder, opened once and known without a file call on a loop: opened at the
// start, then again on the blocking pool once the last look is older than kRecheckAfter, by the
// first request to find it so; the requests meanwhile take the last one. A folder made, removed
// or put in another's place while the gateway runs counts within about that long, or at once
// after recheck() (the web hot-fix calls it once its bundle is in place). The fallback and the
// status route decide by it.
//
//   StaticFolder folder(config.static_web_dir);                        // the start's look
//   if (const auto open = co_await folder.usable(*state.blocking)) ...  // on a loop
#pragma once
#include "core/common/blocking_pool.hpp"
#include "core/gateway/static_files.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace ternivaldo::gateway {

class StaticFolder {
public:
    static constexpr std::chrono::milliseconds kRecheckAfter{500};

    explicit StaticFolder(std::optional<std::filesystem::path> folder);
    StaticFolder(const StaticFolder&) = delete;
    StaticFolder& operator=(const StaticFolder&) = delete;

    // The folder when it can be served, else null. Held by the caller while it opens files
    // beneath it; a recheck meanwhile leaves it open.
    boost::asio::awaitable<std::shared_ptr<const OpenFolder>> usable(common::BlockingPool& pool);

    // Looks at the folder's path again now. Blocking: on the pool.
    void recheck();

private:
    using Clock = std::chrono::steady_clock;

    const std::optional<std::filesystem::path> folder_;
    std::atomic<std::shared_ptr<const OpenFolder>> open_;
    std::atomic<Clock::rep> checked_at_{0};
    std::atomic<bool> checking_{false};
    // Rechecks one at a time, so a look that began before a swap cannot store the old folder
    // after one that began after it.
    std::mutex recheck_lock_;
};

}  // namespace ternivaldo::gateway
