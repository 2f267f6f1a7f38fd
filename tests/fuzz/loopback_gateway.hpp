// What the gateway fuzz targets share: one real gateway in this process on loopback with two
// connection loops, bounded loopback sockets, and the checks after every input: the input cost
// no more than its size allows (a second, twice running, and a peak of 64 MiB above the memory
// the process held before it), /_core/health answers on a new connection, and no exception
// reached a loop. Every upstream the gateway knows and the caller does not set points at a
// port that refuses connections, so no input reaches anything outside.
#pragma once
#include "core/common/io_loop.hpp"
#include "core/gateway/bounded_parser.hpp"
#include "core/gateway/config.hpp"
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ternivaldo::fuzzing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kAnswerBound = 5s;
inline constexpr auto kHealthBound = 10s;
// What one input may cost at most; no input of the largest size comes near either.
inline constexpr auto kCostBound = 1s;
inline constexpr std::size_t kMemoryBound = 64u << 20;

[[noreturn]] [[gnu::format(printf, 1, 2)]] inline void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

inline long long milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Waits for `events` on `fd` until `deadline` and returns those that came (none: the time is
// up); libFuzzer's timer signals interrupt system calls, so an interrupted wait goes on with the
// time that is left.
inline short wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) return p.revents;
        if (ready == 0 || errno != EINTR) return 0;
    }
}

// A nonblocking loopback connection whose every wait has a bound; what the peer sends collects
// in `received`. Closed with a reset: thousands of inputs a minute would otherwise use up the
// local ports in TIME_WAIT, and connecting would fail for that reason alone.
class Socket {
public:
    // One accepted nonblocking connection.
    explicit Socket(int fd) : fd_(fd), connected_(fd >= 0) {}
    explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            connected_ = true;
            return;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            error_ = errno;
            return;
        }
        if (!wait_for(fd_, POLLOUT, Clock::now() + kAnswerBound)) {
            error_ = ETIMEDOUT;
            return;
        }
        socklen_t size = sizeof error_;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error_, &size);
        connected_ = error_ == 0;
    }
    ~Socket() {
        if (fd_ < 0) return;
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
    }
    Socket(Socket&& other) noexcept
        : received(std::move(other.received)), fd_(std::exchange(other.fd_, -1)), connected_(other.connected_),
          closed_(other.closed_), error_(other.error_) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return connected_; }
    const char* error() const { return std::strerror(error_); }

    // Writes what the peer takes, taking in what it sends meanwhile: a peer whose answers are
    // not read stops reading too. A peer that closes early is an answer like any other.
    void send_all(std::string_view bytes) {
        const auto deadline = Clock::now() + kAnswerBound;
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const short ready = wait_for(fd_, POLLOUT | POLLIN, deadline);
                if ((ready & POLLIN) && !take_in()) break;
                if (ready) continue;
            }
            break;
        }
    }

    void shut_writing() { ::shutdown(fd_, SHUT_WR); }

    // Waits until `deadline` for more of the peer's bytes; false when none came: it has closed
    // (or failed), or the deadline passed.
    bool receive(Clock::time_point deadline) {
        for (;;) {
            const auto before = received.size();
            const bool open = take_in();
            if (received.size() > before) return true;
            if (!open || !wait_for(fd_, POLLIN, deadline)) return false;
        }
    }

    // Takes in what arrives until `enough(received)` says so, the peer closes or `bound`
    // passes; true when the peer closed.
    template <class Enough>
    bool read_until(std::chrono::milliseconds bound, Enough enough) {
        const auto deadline = Clock::now() + bound;
        while (!enough(std::as_const(received)) && receive(deadline)) {
        }
        return closed_;
    }

    // Everything until the peer closes, or what came within `bound`.
    std::string read_until_closed(std::chrono::milliseconds bound) {
        read_until(bound, [](const std::string&) { return false; });
        return std::move(received);
    }

    std::string received;  // what the peer sent and the reader has not consumed

private:
    // Appends what the peer has sent, without waiting; false once it has closed or failed.
    bool take_in() {
        for (;;) {
            char chunk[16384];
            const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            closed_ = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            return !closed_;
        }
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    int error_ = 0;
};

// Binds `fd` to a free loopback port and returns the port.
inline std::uint16_t bind_loopback(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        fail("cannot bind a loopback port: %s", std::strerror(errno));
    return ntohs(addr.sin_port);
}

// A loopback port that is bound but never listens: connecting to it is refused at once.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_)) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_;
};

// A loopback listener for an in-process peer; accepts with a bound.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_)) {
        if (::listen(fd_, 64) != 0) fail("cannot listen on loopback: %s", std::strerror(errno));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A connection, made nonblocking; none when nothing came within `bound`.
    std::optional<int> accept(std::chrono::milliseconds bound) {
        if (!wait_for(fd_, POLLIN, Clock::now() + bound)) return std::nullopt;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return std::nullopt;
        return fd;
    }

private:
    int fd_;
    std::uint16_t port_;
};

using EnvVars = std::map<std::string, std::string, std::less<>>;

// The gateway under test.
struct Gateway {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    gateway::ConnectionLoops loops{2};
    RefusingPort dead;
    std::filesystem::path folder;
    std::optional<gateway::GatewayHandle> handle;
    std::uint16_t port = 0;

    // `vars` override the defaults, in which every upstream is a refusing port.
    explicit Gateway(const EnvVars& vars, const std::filesystem::path& scratch) : folder(scratch) {
        const auto dead_url = dead.url();
        EnvVars env = {
            {"TERNIVALDO_CORE_HOST", "127.0.0.1"},
            {"TERNIVALDO_CORE_PORT", "0"},
            {"TERNIVALDO_KNOWLEDGE_DB", ":memory:"},
            {"TERNIVALDO_API_UPSTREAM", dead_url},
            {"TERNIVALDO_WEB_UPSTREAM", dead_url},
            {"TERNIVALDO_UPDATE_MANIFEST_URL", dead_url + "/manifest.json"},
            {"TERNIVALDO_CLOUD_BASE_URL", dead_url},
            {"TERNIVALDO_PRIVATE_AI_BASE_URL", dead_url},
            {"TERNIVALDO_UPDATE_DOWNLOAD_DIR", (folder / "downloads").string()},
            {"TERNIVALDO_WEB_HOTFIX_DIR", (folder / "hotfix").string()},
            {"OLLAMA_HOST", dead_url},
        };
        for (const auto& [key, value] : vars) env[key] = value;
        gateway::StartOptions options;
        options.env = [env = std::move(env)](std::string_view key) -> std::optional<std::string> {
            const auto it = env.find(key);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        options.connection_loops = loops.contexts();
        options.accept_loop = &loops.accept_context();
        auto started = gateway::start_gateway(gateway::CoreConfig::from_env(options.env), io, options);
        if (!started) fail("gateway start failed: %s", started.error().c_str());
        port = started->local_addr().port();
        handle.emplace(std::move(*started));
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { common::run_io_context(io, "core"); });
    }
};

// A fresh private folder under /tmp for one target's files.
inline std::filesystem::path scratch_folder(const char* name) {
    std::string pattern = std::string("/tmp/ternivaldo-fuzz-") + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("cannot make a scratch folder: %s", std::strerror(errno));
    return pattern;
}

// A target's fixture, made on first use; never torn down, since the process ends when the
// fuzzer does.
template <class Fixture>
Fixture& fixture() {
    static Fixture* instance = new Fixture;
    return *instance;
}

// The start of every target (its LLVMFuzzerInitialize): a broken pipe is an answer like any
// other, and the gateway is up before the first input.
template <class Fixture>
int start() {
    std::signal(SIGPIPE, SIG_IGN);
    fixture<Fixture>();
    return 0;
}

// A new connection to the gateway, which must accept it.
inline Socket connect_to(std::uint16_t port) {
    Socket conn(port);
    if (!conn.connected()) fail("the gateway refuses connections: %s", conn.error());
    return conn;
}

inline void require_health(std::uint16_t port) {
    Socket conn(port);
    if (!conn.connected()) fail("the gateway refuses connections after the input: %s", conn.error());
    conn.send_all("GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    conn.shut_writing();
    const auto answer = conn.read_until_closed(kHealthBound);
    if (!answer.starts_with("HTTP/1.1 200 "))
        fail("/_core/health no longer answers after the input (got %zu bytes)", answer.size());
}

// The whole requests at the start of an input, parsed as the gateway parses them: for each,
// whether it is HEAD (its answer has no body). The count ends at the first request the input
// leaves unfinished or malformed, and after one that closes the connection or upgrades it
// (what follows is websocket frames).
inline std::vector<bool> whole_requests(std::string_view input) {
    std::vector<bool> heads;
    while (!input.empty()) {
        gateway::BoundedRequestParser<boost::beast::http::string_body> parser;
        parser.header_limit(gateway::kHeaderLimit);
        parser.body_limit(input.size());
        parser.eager(true);
        boost::beast::error_code ec;
        std::size_t used = 0;
        while (!parser.is_done()) {
            const auto n = parser.put(asio::buffer(input.data() + used, input.size() - used), ec);
            used += n;
            if (ec || n == 0) return heads;
        }
        heads.push_back(parser.get().method() == boost::beast::http::verb::head);
        if (parser.upgrade() || !parser.keep_alive()) break;
        input.remove_prefix(used);
    }
    return heads;
}

// The process's resident memory now, and its peak since the last reset_peak_memory().
struct Memory {
    std::size_t now = 0;
    std::size_t peak = 0;
};

inline Memory memory() {
    Memory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        const auto bytes = [&line] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10) << 10; };
        if (line.starts_with("VmRSS:")) m.now = bytes();
        if (line.starts_with("VmHWM:")) m.peak = bytes();
    }
    if (m.now == 0 || m.peak == 0) fail("cannot read the process's memory from /proc/self/status");
    return m;
}

inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class Input>
Clock::duration time_of(Input& input) {
    const auto start = Clock::now();
    input();
    return Clock::now() - start;
}

// Runs one input of `size` bytes between the checks that follow every input. A shared machine
// may stall one run, but a slow input is slow every time: only one slow twice is a finding.
template <class Input>
void checked(std::uint16_t port, std::size_t size, Input input) {
    const auto escaped_before = common::escaped_handler_count();
    reset_peak_memory();
    const auto before = memory();
    auto took = time_of(input);
    const auto after = memory();
    if (took > kCostBound) took = std::min(took, time_of(input));
    if (took > kCostBound) fail("an input of %zu bytes took %lld ms, twice", size, milliseconds(took));
    if (after.peak > before.now + kMemoryBound)
        fail("an input of %zu bytes raised the peak memory by %zu MiB (from %zu MiB)", size,
             (after.peak - before.now) >> 20, before.now >> 20);
    require_health(port);
    if (common::escaped_handler_count() != escaped_before) fail("an exception escaped to a loop while the input was served");
}

}  // namespace ternivaldo::fuzzing
