#include "core/gateway/request_log.hpp"

#include "core/common/text.hpp"
#include "core/common/thread_role.hpp"
#include "core/gateway/request_paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace ternivaldo::gateway {
namespace {

// An empty field becomes "-", so a line keeps its four fields. A space is escaped because it
// divides them, and "%" so that escapes can be told from text: "/a b%" is written as "/a%20b%25".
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

// A FIFO whose reader left answers a write with EPIPE and with SIGPIPE, which would end the
// process: the writer's thread keeps the signal blocked and takes it back after such a write.
sigset_t pipe_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

void take_back_pipe_signal() {
    const sigset_t set = pipe_signal();
    const timespec now{};
    while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
    }
}

}  // namespace

std::string request_log_line(std::string_view method, std::string_view target, unsigned status,
                             std::optional<std::string_view> origin) {
    std::string line;
    append_escaped(line, method);
    line += ' ';
    // request_path gives an empty path for a target such as "*", which is then logged as "-".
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
    auto log = open(*name);
    if (!log) {
        std::fprintf(stderr, "ternivaldo gateway: no request log, %s\n", log.error().c_str());
        return nullptr;
    }
    return std::move(*log);
}

std::expected<std::shared_ptr<RequestLog>, std::string> RequestLog::open(const std::filesystem::path& path) {
    // Non-blocking: opening a FIFO for writing would otherwise wait for a reader for ever.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int error = errno;
        const std::string what = "cannot open " + path.string() + ": ";
        if (error == ENXIO) return std::unexpected(what + "no process reads that FIFO");
        return std::unexpected(what + std::strerror(error));
    }
    return std::make_shared<RequestLog>(fd);
}

RequestLog::RequestLog(int fd) : fd_(fd), writer_([this] { write_lines(); }) {
    pthread_setname_np(writer_.native_handle(), "request-log");
}

RequestLog::~RequestLog() { close(kCloseBound); }

void RequestLog::record(std::string_view method, std::string_view target, unsigned status,
                        std::optional<std::string_view> origin) {
    std::string line = request_log_line(method, target, status, origin);
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            ++dropped_total_;
            return;
        }
        if (queue_.size() >= kQueueLimit) {
            ++behind_;
            ++dropped_total_;
            return;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_all();
}

bool RequestLog::notice_due() const { return behind_ + unwritten_ > 0 && !last_write_failed_; }

void RequestLog::write_lines() {
    const sigset_t blocked = pipe_signal();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty() || notice_due(); });
        if (queue_.empty() && !notice_due()) return;  // closing, and everything is written or given up
        std::deque<std::string> lines;
        lines.swap(queue_);
        const std::size_t behind = std::exchange(behind_, 0);
        const std::size_t unwritten = std::exchange(unwritten_, 0);
        writing_ = true;
        lock.unlock();
        common::check_may_block("request log write");

        // One write a batch: a line cut by an earlier failure is ended first, and the counts of
        // dropped lines follow the lines.
        std::string text = mid_line_ ? "\n" : "";
        std::vector<std::size_t> line_ends;
        line_ends.reserve(lines.size());
        for (const auto& line : lines) {
            text += line;
            line_ends.push_back(text.size());
        }
        if (behind > 0) text += "# " + std::to_string(behind) + " lines dropped: the log fell behind\n";
        const std::size_t behind_end = text.size();
        if (unwritten > 0) text += "# " + std::to_string(unwritten) + " lines dropped: the log could not be written\n";
        const auto [written, error] = write_all(text);

        lock.lock();
        writing_ = false;
        last_write_failed_ = error != 0;
        if (error) {
            const auto lost = static_cast<std::size_t>(line_ends.end() - std::ranges::upper_bound(line_ends, written));
            unwritten_ += lost;
            dropped_total_ += lost;
            // Counts the log did not get to say are said later, or at the close.
            if (written < behind_end) behind_ += behind;
            if (written < text.size()) unwritten_ += unwritten;
            if (written > 0) mid_line_ = text[written - 1] != '\n';
        } else {
            mid_line_ = false;
        }
        wake_.notify_all();
        if (error == ETIMEDOUT) {
            // Out of time at the close: what is still queued goes too.
            unwritten_ += queue_.size();
            dropped_total_ += queue_.size();
            queue_.clear();
            return;
        }
    }
}

std::pair<std::size_t, int> RequestLog::write_all(std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd_, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : EIO;
        if (error == EPIPE) take_back_pipe_signal();
        if (error != EAGAIN && error != EWOULDBLOCK) return {written, error};
        // No room (a pipe or terminal that is not read): wait for it, looking at the close's
        // bound at least every kRoomCheck.
        const auto give_up = Clock::time_point(Clock::duration(give_up_at_.load(std::memory_order_relaxed)));
        const auto now = Clock::now();
        if (now >= give_up) return {written, ETIMEDOUT};
        const auto wait = std::min<Clock::duration>(give_up - now, kRoomCheck);
        pollfd room{fd_, POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    return {written, 0};
}

bool RequestLog::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, bound, [this] { return queue_.empty() && !writing_ && !notice_due(); });
}

bool RequestLog::close(std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return dropped_total_ == 0;
        closing_ = true;
        give_up_at_.store((Clock::now() + bound).time_since_epoch().count(), std::memory_order_relaxed);
    }
    wake_.notify_all();
    writer_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    if (const auto unsaid = behind_ + unwritten_; unsaid > 0)
        std::fprintf(stderr, "ternivaldo gateway: %zu lines of the request log were dropped\n", unsaid);
    return dropped_total_ == 0;
}

std::size_t RequestLog::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
}

}  // namespace ternivaldo::gateway
