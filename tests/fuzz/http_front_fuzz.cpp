// The gateway's HTTP front as a whole: one real gateway in this process on loopback, each
// input written raw to a fresh connection, and afterwards /_core/health must still answer on a
// new connection. The sending side stays open until every whole request of the input has its
// answer (a browser that shuts its side is one that left, and the proxy rightly stops for it),
// or a bound passes; then it is shut, so that a request the input leaves unfinished ends too.
// Faults: an exception that reached a loop (even though the loop survived it), and an input
// that costs far more than its size: more than a second, twice running, or a peak of more than
// 64 MiB above the memory the process held before it. Every upstream and proxy the gateway
// knows points at a port that refuses connections, so no input reaches anything outside.
#include "core/common/io_loop.hpp"
#include "core/gateway/bounded_parser.hpp"
#include "core/gateway/config.hpp"
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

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
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace ternivaldo;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerBound = 5s;
constexpr auto kHealthBound = 10s;
// What one input may cost at most; no input of the largest size comes near either.
constexpr auto kCostBound = 1s;
constexpr std::size_t kMemoryBound = 64u << 20;

// Waits for `events` on `fd` until `deadline` and returns those that came (none: the time is
// up); libFuzzer's timer signals interrupt system calls, so an interrupted wait goes on with the
// time that is left.
short wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) return p.revents;
        if (ready == 0 || errno != EINTR) return 0;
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

    // Writes what the peer takes, taking in its answers meanwhile: a peer whose answers are not
    // read stops reading too. A peer that closes early is an answer like any other.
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

    void shut() { ::shutdown(fd_, SHUT_WR); }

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

    // Everything until the peer closes, or what came within `bound`.
    std::string read_until_closed(std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        while (receive(deadline)) {
        }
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
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    int fd_;
    bool connected_ = false;
    int error_ = 0;
};

// The whole requests at the start of an input, parsed as the gateway parses them: for each,
// whether it is HEAD (its answer has no body). The count ends at the first request the input
// leaves unfinished or malformed, and after one that closes the connection or upgrades it
// (what follows is websocket frames).
std::vector<bool> whole_requests(std::string_view input) {
    std::vector<bool> heads;
    while (!input.empty()) {
        gateway::BoundedRequestParser<http::string_body> parser;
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
        heads.push_back(parser.get().method() == http::verb::head);
        if (parser.upgrade() || !parser.keep_alive()) break;
        input.remove_prefix(used);
    }
    return heads;
}

// Reads the final answers to `heads` as they come (an interim 100 does not count), until all
// have come, the peer closed or `deadline` passed; true when all came.
bool read_answers(Socket& conn, const std::vector<bool>& heads, Clock::time_point deadline) {
    std::size_t answered = 0;
    std::optional<http::response_parser<http::string_body>> parser;
    while (answered < heads.size()) {
        if (!parser) {
            parser.emplace();
            parser->header_limit(gateway::kHeaderLimit);
            parser->body_limit(64u << 20);
            parser->eager(true);
            parser->skip(heads[answered]);
        }
        boost::beast::error_code ec;
        const auto n = parser->put(asio::buffer(conn.received), ec);
        conn.received.erase(0, n);
        if (ec == http::error::need_more || (!ec && !parser->is_done())) {
            if (!conn.receive(deadline)) return false;
            continue;
        }
        if (ec) return false;
        const unsigned status = parser->get().result_int();
        if (status >= 200 || status == 101) ++answered;
        parser.reset();
    }
    return true;
}

// The process's resident memory now, and its peak since the last reset_peak_memory().
struct Memory {
    std::size_t now = 0;
    std::size_t peak = 0;
};

Memory memory() {
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key >> kib) {
        if (key == "VmRSS:") m.now = kib << 10;
        if (key == "VmHWM:") m.peak = kib << 10;
        status.ignore(64, '\n');
    }
    return m;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
            // Any URL an input names (an update download, an endpoint) goes to the dead port.
            {"HTTP_PROXY", dead_url},
            {"HTTPS_PROXY", dead_url},
            {"ALL_PROXY", dead_url},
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
    conn.send_all("GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    conn.shut();
    const auto answer = conn.read_until_closed(kHealthBound);
    if (!answer.starts_with("HTTP/1.1 200 ")) {
        std::fprintf(stderr, "/_core/health no longer answers after the input (got %zu bytes)\n", answer.size());
        std::abort();
    }
}

// Serves the input on a fresh connection; returns how long it took until the gateway closed.
Clock::duration serve_input(std::uint16_t port, std::string_view input, const std::vector<bool>& heads) {
    const auto start = Clock::now();
    Socket conn(port);
    if (!conn.connected()) {
        std::fprintf(stderr, "the gateway refuses connections: %s\n", conn.error());
        std::abort();
    }
    conn.send_all(input);
    read_answers(conn, heads, start + kCostBound);
    conn.shut();
    (void)conn.read_until_closed(kAnswerBound);
    return Clock::now() - start;
}

long long milliseconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    front();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& gw = front();
    const auto escaped_before = common::escaped_handler_count();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto heads = whole_requests(input);

    reset_peak_memory();
    const auto before = memory();
    auto took = serve_input(gw.port, input, heads);
    const auto after = memory();
    // A shared machine may stall one run; a slow input is slow every time.
    if (took > kCostBound) took = std::min(took, serve_input(gw.port, input, heads));
    if (took > kCostBound) {
        std::fprintf(stderr, "an input of %zu bytes (%zu whole requests) took %lld ms, twice\n", size, heads.size(),
                     milliseconds(took));
        std::abort();
    }
    if (after.peak > before.now + kMemoryBound) {
        std::fprintf(stderr, "an input of %zu bytes raised the peak memory by %zu MiB (from %zu MiB)\n", size,
                     (after.peak - before.now) >> 20, before.now >> 20);
        std::abort();
    }
    require_health(gw.port);
    if (common::escaped_handler_count() != escaped_before) {
        std::fprintf(stderr, "an exception escaped to a loop while the input was served\n");
        std::abort();
    }
    return 0;
}
