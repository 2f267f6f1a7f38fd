// The static web folder, opened once and known without a file call on a loop: opened at the
// start, then again on the blocking pool once the last look is older than kRecheckAfter, by the
// first request to find it so; the requests meanwhile take the last one. A folder made, removed
// or put in another's place while the gateway runs counts within about that long, or at once
// after recheck() (the web hot-fix calls it once its bundle is in place). The fallback and the
// status route decide by it.
//
//   StaticFolder folder(config.static_web_dir);                  // the start's look
//   co_await folder.recheck_when_due(*state.blocking);            // on a loop
//   if (const auto* open = folder.current()) answer_static(*open, request);
#pragma once
#include "core/common/blocking_pool.hpp"
#include "core/gateway/static_files.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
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

    // Looks at the folder again, on the pool, when the last look is old enough.
    boost::asio::awaitable<void> recheck_when_due(common::BlockingPool& pool);

    // The folder when it can be served, else null: the calling thread's own copy of it, valid
    // on that thread until its next call. Each loop keeps its copy, so a request counts no
    // owner the other loops count too; the descriptor closes once the last copy lets it go.
    const OpenFolder* current() const;

    // Looks at the folder's path again now. Blocking: on the pool.
    void recheck();

private:
    using Clock = std::chrono::steady_clock;

    const std::optional<std::filesystem::path> folder_;
    std::atomic<std::shared_ptr<const OpenFolder>> open_;
    // Which `open_` this is, unique in the process: a thread's copy is current while it matches.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<Clock::rep> checked_at_{0};
    std::atomic<bool> checking_{false};
    // Rechecks one at a time, so a look that began before a swap cannot store the old folder
    // after one that began after it.
    std::mutex recheck_lock_;
};

}  // namespace ternivaldo::gateway
