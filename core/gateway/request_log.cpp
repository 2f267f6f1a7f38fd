#include "core/gateway/request_log.hpp"

#include "core/common/text.hpp"
#include "core/common/thread_role.hpp"
#include "core/gateway/request_paths.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ternivaldo::gateway {
namespace {

void append_escaped(std::string& out, std::string_view field) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (field.empty()) field = "-";
    for (unsigned char c : field) {
        if (c > 0x20 && c < 0x7F && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

}  // namespace

std::string request_log_line(std::string_view method, std::string_view target, unsigned status,
                             std::optional<std::string_view> origin) {
    std::string line;
    append_escaped(line, method);
    line += ' ';
    append_escaped(line, request_path(target));
    line += ' ';
    line += std::to_string(status);
    line += ' ';
    append_escaped(line, origin.value_or("-"));
    line += '\n';
    return line;
}

std::shared_ptr<RequestLog> RequestLog::from_env(const EnvLookup& env) {
    auto name = env("TERNIVALDO_REQUEST_LOG");
    if (!common::non_blank(name)) return nullptr;
    std::FILE* file = std::fopen(name->c_str(), "ae");
    if (!file) {
        std::fprintf(stderr, "ternivaldo gateway: no request log, cannot open %s: %s\n", name->c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    return std::make_shared<RequestLog>(file);
}

RequestLog::RequestLog(std::FILE* file) : file_(file), writer_([this] { write_lines(); }) {
    pthread_setname_np(writer_.native_handle(), "request-log");
}

RequestLog::~RequestLog() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    writer_.join();
    std::fclose(file_);
}

void RequestLog::record(std::string_view method, std::string_view target, unsigned status,
                        std::optional<std::string_view> origin) {
    std::string line = request_log_line(method, target, status, origin);
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kQueueLimit) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_all();
}

void RequestLog::write_lines() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty() || dropped_ > 0; });
        if (queue_.empty() && dropped_ == 0) return;  // closing, and everything is written
        std::deque<std::string> lines;
        lines.swap(queue_);
        const std::size_t dropped = std::exchange(dropped_, 0);
        writing_ = true;
        lock.unlock();
        common::check_may_block("request log write");
        for (const auto& line : lines) std::fwrite(line.data(), 1, line.size(), file_);
        if (dropped > 0) std::fprintf(file_, "# %zu lines dropped: the log fell behind\n", dropped);
        // Flushed once per batch, so a reader sees a line soon after its answer was decided.
        std::fflush(file_);
        lock.lock();
        writing_ = false;
        wake_.notify_all();
    }
}

bool RequestLog::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, bound, [this] { return queue_.empty() && dropped_ == 0 && !writing_; });
}

}  // namespace ternivaldo::gateway
