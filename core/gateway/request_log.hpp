// An optional log of the requests the gateway answers, one line each: method, path without the
// query, status, and the Origin header ("-" when absent). Queries and every other header stay
// out of it, since they may carry keys and tokens.
//
//   GET /_core/status 200 ternivaldo://localhost
#pragma once
#include "core/common/env.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ternivaldo::gateway {

class RequestLog {
public:
    // The file named by TERNIVALDO_REQUEST_LOG, opened for appending; no log when the variable
    // is unset or blank, or when the file cannot be opened (said once on standard error).
    static std::shared_ptr<RequestLog> from_env(const EnvLookup& env);

    explicit RequestLog(std::FILE* file);
    // Writes every line still queued, then closes the file: nothing recorded is lost.
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Queues the line for the log's own writer thread, which writes lines in the order they
    // were recorded: a slow disk holds up the writer, never the loop that answered.
    void record(std::string_view method, std::string_view target, unsigned status,
                std::optional<std::string_view> origin);

    // Waits until every line recorded so far is written and flushed; false when `bound` ran out.
    bool flush(std::chrono::milliseconds bound);

private:
    // Lines waiting beyond this are dropped (and counted in the log) rather than kept without
    // bound while the disk does not keep up.
    static constexpr std::size_t kQueueLimit = 64 * 1024;

    void write_lines();

    std::FILE* file_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t dropped_ = 0;
    bool closing_ = false;
    bool writing_ = false;  // a batch is out of the queue and not yet flushed
    std::thread writer_;
};

// One line of the log, with its line feed. Bytes outside visible ASCII and "%" are written as
// "%XX", so every request stays on one line and fields stay apart.
std::string request_log_line(std::string_view method, std::string_view target, unsigned status,
                             std::optional<std::string_view> origin);

}  // namespace ternivaldo::gateway
