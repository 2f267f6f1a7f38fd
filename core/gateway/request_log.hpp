// An optional log of the requests the gateway answers, one line each: method, path without the
// query, status, and the Origin header ("-" when absent). Queries and every other header stay
// out of it, since they may carry keys and tokens.
//
//   GET /_core/status 200 ternivaldo://localhost
#pragma once
#include "core/common/env.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::gateway {

class RequestLog {
public:
    // The file named by TERNIVALDO_REQUEST_LOG, opened for appending; no log when the variable
    // is unset or blank, or when the file cannot be opened (said once on standard error).
    static std::shared_ptr<RequestLog> from_env(const EnvLookup& env);

    explicit RequestLog(std::FILE* file) : file_(file) {}
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Writes the line at once, so a reader sees it as soon as the answer is decided.
    void record(std::string_view method, std::string_view target, unsigned status,
                std::optional<std::string_view> origin);

private:
    std::mutex mutex_;
    std::FILE* file_;
};

// One line of the log, with its line feed. Bytes outside visible ASCII and "%" are written as
// "%XX", so every request stays on one line and fields stay apart.
std::string request_log_line(std::string_view method, std::string_view target, unsigned status,
                             std::optional<std::string_view> origin);

}  // namespace ternivaldo::gateway
