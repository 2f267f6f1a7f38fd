// An optional log of the requests the gateway answers, one line each: method, path without the
// query, status, and the Origin header ("-" when absent). Queries and every other header stay
// out of it, since they may carry keys and tokens.
//
//   GET /_core/status 200 ternivaldo://localhost
//
// The file is opened without waiting and written without blocking, so that neither a FIFO
// nobody reads nor a reader that stops can hold the program: the writer waits for room only
// until the log is closed, and counts what it could not write.
#pragma once
#include "core/common/env.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ternivaldo::gateway {

class RequestLog {
public:
    // The file named by TERNIVALDO_REQUEST_LOG; no log when the variable is unset or blank, or
    // when the file cannot be opened now (said in one line on standard error).
    static std::shared_ptr<RequestLog> from_env(const EnvLookup& env);
    // Opens `path` for appending, creating it, without waiting: a FIFO that no process reads is
    // refused rather than waited for. The error is the line to tell the user.
    static std::expected<std::shared_ptr<RequestLog>, std::string> open(const std::filesystem::path& path);

    // Takes over `fd`, open for writing and non-blocking.
    explicit RequestLog(int fd);
    // Closes the log within a second unless close() ran already.
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Queues the line for the log's own writer thread, which writes lines in the order they
    // were recorded: a slow disk holds up the writer, never the loop that answered.
    void record(std::string_view method, std::string_view target, unsigned status,
                std::optional<std::string_view> origin);

    // Waits until every line recorded so far is written (or given up) and flushed; false when
    // `bound` ran out.
    bool flush(std::chrono::milliseconds bound);

    // Writes what is queued within `bound`, then ends the writer and closes the file. What it
    // could not write by then is dropped; dropped lines that the log itself could not mention
    // are counted on standard error. True when nothing recorded was lost. Later calls do nothing.
    bool close(std::chrono::milliseconds bound);

    // Lines lost so far: the queue was full, or a write failed (a full disk, a reader that left
    // or stopped past the close).
    std::size_t dropped() const;

private:
    using Clock = std::chrono::steady_clock;
    // Lines waiting beyond this are dropped (and counted in the log) rather than kept without
    // bound while the disk does not keep up.
    static constexpr std::size_t kQueueLimit = 64 * 1024;
    static constexpr std::chrono::milliseconds kCloseBound{1000};
    // How often a writer waiting for room looks whether the close's bound came.
    static constexpr std::chrono::milliseconds kRoomCheck{100};

    void write_lines();
    // Dropped lines wait to be said in the log, and the last write did not fail.
    bool notice_due() const;
    // Writes `text` whole unless the file fails or has no room by the close's bound; the bytes
    // written, and the error that stopped it (0 when none).
    std::pair<std::size_t, int> write_all(std::string_view text);

    int fd_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t behind_ = 0;     // dropped at a full queue, not yet said in the log
    std::size_t unwritten_ = 0;  // dropped by a failed write, not yet said in the log
    std::size_t dropped_total_ = 0;
    bool last_write_failed_ = false;
    bool mid_line_ = false;  // the last write ended inside a line
    bool closing_ = false;  // close() began: lines recorded from now on are dropped
    bool writing_ = false;  // a batch is out of the queue and not yet written
    // When the writer stops waiting for room: set by close().
    std::atomic<Clock::rep> give_up_at_{Clock::time_point::max().time_since_epoch().count()};
    std::thread writer_;
};

// One line of the log, with its line feed. Bytes outside visible ASCII and "%" are written as
// "%XX", so every request stays on one line and fields stay apart.
std::string request_log_line(std::string_view method, std::string_view target, unsigned status,
                             std::optional<std::string_view> origin);

}  // namespace ternivaldo::gateway
