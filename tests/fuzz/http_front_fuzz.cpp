// The gateway's HTTP front as a whole: one real gateway in this process on loopback, each
// input written raw to a fresh connection (then the sending side shut), and afterwards
// /_core/health must still answer on a new connection. An exception that reached a loop is a
// fault too, even though the loop survived it. Every upstream the gateway knows
// points at a port that refuses connections, so no input reaches anything outside.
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

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace ternivaldo;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kAnswerBound = 5s;
constexpr auto kHealthBound = 10s;

// Waits for `events` on `fd` until `deadline`; libFuzzer's timer signals interrupt system
// calls, so an interrupted wait goes on with the time that is left.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A loopback connection whose every wait has a bound.
class Socket {
public:
    explicit Socket(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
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
        if (!wait_for(fd_, POLLOUT, std::chrono::steady_clock::now() + kAnswerBound)) {
            error_ = ETIMEDOUT;
            return;
        }
        socklen_t size = sizeof error_;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error_, &size);
        connected_ = error_ == 0;
    }
    ~Socket() {
        if (fd_ < 0) return;
        // Closed with a reset: thousands of inputs a minute would otherwise use up the local
        // ports in TIME_WAIT, and connecting would fail for that reason alone.
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return connected_; }
    const char* error() const { return std::strerror(error_); }

    // Writes what the peer takes; a peer that closes early is an answer like any other.
    void send_all_then_shut(std::string_view bytes) {
        const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLOUT, deadline))))
                continue;
            break;
        }
        ::shutdown(fd_, SHUT_WR);
    }

    // Everything until the peer closes, or what came within `bound`.
    std::string read_until_closed(std::chrono::milliseconds bound) {
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            char chunk[16384];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                all.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLIN, deadline))))
                continue;
            return all;
        }
    }

private:
    int fd_;
    bool connected_ = false;
    int error_ = 0;
};

// A port on loopback that is bound but never listens: connecting to it is refused at once.
std::uint16_t refused_port(asio::io_context& io, asio::ip::tcp::socket& holder) {
    holder = asio::ip::tcp::socket(io);
    holder.open(asio::ip::tcp::v4());
    holder.bind({asio::ip::address_v4::loopback(), 0});
    return holder.local_endpoint().port();
}

struct Front {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    gateway::ConnectionLoops loops{2};
    asio::ip::tcp::socket dead{io};
    std::filesystem::path folder;
    std::optional<gateway::GatewayHandle> handle;
    std::uint16_t port = 0;

    Front() {
        const auto dead_url = "http://127.0.0.1:" + std::to_string(refused_port(io, dead));
        char name[] = "/tmp/ternivaldo-fuzz-front-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        folder = name;
        std::map<std::string, std::string, std::less<>> vars = {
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
        gateway::StartOptions options;
        options.env = [vars = std::move(vars)](std::string_view key) -> std::optional<std::string> {
            const auto it = vars.find(key);
            if (it == vars.end()) return std::nullopt;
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

Front& front() {
    // Never torn down: the process ends when the fuzzer does.
    static Front* instance = new Front;
    return *instance;
}

void require_health(std::uint16_t port) {
    Socket conn(port);
    if (!conn.connected()) {
        std::fprintf(stderr, "the gateway refuses connections after the input: %s\n", conn.error());
        std::abort();
    }
    conn.send_all_then_shut("GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto answer = conn.read_until_closed(kHealthBound);
    if (!answer.starts_with("HTTP/1.1 200 ")) {
        std::fprintf(stderr, "/_core/health no longer answers after the input (got %zu bytes)\n", answer.size());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    front();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& gw = front();
    const auto escaped_before = common::escaped_handler_count();
    {
        Socket conn(gw.port);
        if (!conn.connected()) {
            std::fprintf(stderr, "the gateway refuses connections: %s\n", conn.error());
            std::abort();
        }
        conn.send_all_then_shut(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)conn.read_until_closed(kAnswerBound);
    }
    require_health(gw.port);
    if (common::escaped_handler_count() != escaped_before) {
        std::fprintf(stderr, "an exception escaped to a loop while the input was served\n");
        std::abort();
    }
    return 0;
}
