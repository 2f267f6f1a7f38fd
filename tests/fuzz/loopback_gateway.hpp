// What the gateway fuzz targets of answers, static files and websocket frames share: one real
// gateway in this process on loopback with two connection loops, bounded loopback sockets, and
// the checks after every input (/_core/health answers on a new connection, and no exception
// reached a loop). Every upstream the gateway knows and the caller does not set points at a
// port that refuses connections, so no input reaches anything outside.
#pragma once
#include "core/common/io_loop.hpp"
#include "core/gateway/config.hpp"
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Waits for `events` on `fd` until `deadline`; libFuzzer's timer signals interrupt system
// calls, so an interrupted wait goes on with the time that is left.
inline bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A nonblocking loopback socket whose every wait has a bound; closed with a reset, so that
// thousands of inputs a minute do not use up the local ports in TIME_WAIT.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        if (fd_ < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            connected_ = true;
            return;
        }
        if ((errno != EINPROGRESS && errno != EINTR) || !wait_for(fd_, POLLOUT, Clock::now() + kAnswerBound)) return;
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
        connected_ = error == 0;
    }
    ~Socket() {
        if (fd_ < 0) return;
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Writes what the peer takes; a peer that closes early is an answer like any other.
    void send_all(std::string_view bytes) {
        const auto deadline = Clock::now() + kAnswerBound;
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLOUT, deadline))))
                continue;
            return;
        }
    }
    void shut_writing() { ::shutdown(fd_, SHUT_WR); }

    // What arrives until the peer closes, `enough` says so, or `bound` passes; true when the
    // peer closed.
    template <class Enough>
    bool read_into(std::string& all, std::chrono::milliseconds bound, Enough enough) {
        const auto deadline = Clock::now() + bound;
        while (!enough(all)) {
            char chunk[16384];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                all.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return true;
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLIN, deadline))) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        return false;
    }
    std::string read_until_closed(std::chrono::milliseconds bound) {
        std::string all;
        read_into(all, bound, [](const std::string&) { return false; });
        return all;
    }

private:
    int fd_;
    bool connected_ = false;
};

// A loopback listener for an in-process peer; accepts with a bound.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            fail("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
    }
    std::uint16_t port() const { return port_; }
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
    std::uint16_t port_ = 0;
};

using EnvVars = std::map<std::string, std::string, std::less<>>;

// The gateway under test; never torn down, since the process ends when the fuzzer does.
struct Gateway {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    gateway::ConnectionLoops loops{2};
    asio::ip::tcp::socket dead{io};
    std::filesystem::path folder;
    std::optional<gateway::GatewayHandle> handle;
    std::uint16_t port = 0;

    // `vars` override the defaults, in which every upstream is a refusing port.
    explicit Gateway(const EnvVars& vars, const std::filesystem::path& scratch) : folder(scratch) {
        dead.open(asio::ip::tcp::v4());
        dead.bind({asio::ip::address_v4::loopback(), 0});
        const auto dead_url = "http://127.0.0.1:" + std::to_string(dead.local_endpoint().port());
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
        if (!started) {
            std::fprintf(stderr, "gateway start failed: %s\n", started.error().c_str());
            std::abort();
        }
        port = started->local_addr().port();
        handle.emplace(std::move(*started));
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { common::run_io_context(io, "core"); });
    }
};

// A fresh private folder under /tmp for one target's files.
inline std::filesystem::path scratch_folder(const char* name) {
    std::string pattern = std::string("/tmp/ternivaldo-fuzz-") + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("cannot make a scratch folder");
    return pattern;
}

// The start of every target: a broken pipe is an answer like any other, and the gateway is up
// before the first input.
template <class Target>
void start(Target& (*target)()) {
    std::signal(SIGPIPE, SIG_IGN);
    target();
}

// A new connection to the gateway, which must accept it.
inline Socket connect_to(std::uint16_t port) {
    Socket conn(port);
    if (!conn.connected()) fail("the gateway refuses connections");
    return conn;
}

inline void require_health(std::uint16_t port) {
    Socket conn(port);
    if (!conn.connected()) fail("the gateway refuses connections after the input");
    conn.send_all("GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    conn.shut_writing();
    if (!conn.read_until_closed(kHealthBound).starts_with("HTTP/1.1 200 ")) fail("/_core/health no longer answers after the input");
}

// Runs one input between the checks that follow every input.
template <class Input>
void checked(std::uint16_t port, Input input) {
    const auto escaped_before = common::escaped_handler_count();
    input();
    require_health(port);
    if (common::escaped_handler_count() != escaped_before) fail("an exception escaped to a loop while the input was served");
}

}  // namespace ternivaldo::fuzzing
