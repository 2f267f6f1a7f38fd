// Websocket frames through the real websocket proxy. The first byte of each input picks one of
// the proxied websocket paths (its low three bits) and how the upstream behaves (the bits above:
// 0 to 4 an echo or one of the misbehaving peers below, higher values an echo); a valid upgrade goes
// to the gateway, and once its 101 is in, the rest of the input is written raw as the
// browser's frames before the browser stops sending. Both upstreams are one in-process server.
// The gateway must then end the session (close the browser's connection), and every upstream
// session it opened must end too. Then the checks of every input: its cost, health, and no
// exception that reached a loop.
#include "tests/fuzz/loopback_gateway.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>

#include <array>
#include <atomic>

namespace {

using namespace ternivaldo::fuzzing;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// API paths and web paths alike (the web one goes to the web upstream).
constexpr std::array<std::string_view, 8> kPaths = {
    "/ws/room?x=1", "/socket.io/?EIO=4&transport=websocket", "/agent-runs/42/events", "/whiteboards/b1/sync",
    "/chat/asr-draft", "/yjs/doc", "/notifications/live", "/studio/live"};

// How the upstream answers the next session.
enum class UpstreamMode : std::uint8_t {
    echo,                  // echoes text and binary messages
    close_and_hold,        // sends a close right after the handshake and keeps its connection
    never_answer,          // reads the handshake and never answers it
    decline_without_body,  // answers 200 with a length and never sends the body
    hold_after_close,      // echoes, and keeps its connection after the browser's close
    count,
};

// Blocks until the gateway ends the connection (or it fails).
void hold(tcp::socket& socket) {
    char sink[4096];
    boost::beast::error_code ec;
    while (!ec) socket.read_some(asio::buffer(sink), ec);
}

// Plays the upstream as the current input asks; counts the sessions that have not ended yet.
class Upstream {
public:
    Upstream() {
        std::thread([this] { accept_loop(); }).detach();
    }
    std::string url() const { return listener_.url(); }
    int open_sessions() const { return open_.load(); }
    void set_mode(UpstreamMode mode) { mode_ = mode; }

private:
    void accept_loop() {
        for (;;) {
            auto fd = listener_.accept(std::chrono::hours(1));
            if (!fd) continue;
            ++open_;
            std::thread([this, fd = *fd, mode = mode_.load()] {
                session(fd, mode);
                --open_;
            }).detach();
        }
    }

    static void session(int fd, UpstreamMode mode) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::beast::error_code ec;
        // Blocking I/O from here on: the session's own thread waits for its peer.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        if (mode == UpstreamMode::never_answer || mode == UpstreamMode::decline_without_body) {
            boost::beast::flat_buffer buffer;
            http::request<http::empty_body> request;
            http::read(socket, buffer, request, ec);
            constexpr std::string_view kDecline = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
            if (!ec && mode == UpstreamMode::decline_without_body) asio::write(socket, asio::buffer(kDecline), ec);
            if (!ec) hold(socket);
            return;
        }
        websocket::stream<tcp::socket&> ws(socket);
        if (mode == UpstreamMode::hold_after_close) {
            // Inside the read, before it would answer the close and end the connection.
            ws.control_callback([&socket](websocket::frame_type kind, std::string_view) {
                if (kind == websocket::frame_type::close) hold(socket);
            });
        }
        ws.accept(ec);
        if (!ec && mode == UpstreamMode::close_and_hold) {
            asio::write(socket, asio::buffer(std::string_view("\x88\x02\x03\xe8", 4)), ec);
            if (!ec) hold(socket);
            return;
        }
        while (!ec) {
            boost::beast::flat_buffer message;
            ws.read(message, ec);
            if (ec) break;
            ws.text(ws.got_text());
            ws.write(message.data(), ec);
        }
    }

    Listener listener_;
    std::atomic<int> open_{0};
    std::atomic<UpstreamMode> mode_{UpstreamMode::echo};
};

struct Target {
    Upstream upstream;
    Gateway gateway{{{"TERNIVALDO_API_UPSTREAM", upstream.url()}, {"TERNIVALDO_WEB_UPSTREAM", upstream.url()}},
                    scratch_folder("ws-frames")};
};

std::string upgrade(std::string_view path) {
    return "GET " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return start<Target>(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& t = fixture<Target>();
    const std::string_view frames(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto mode = data[0] >> 3;
    t.upstream.set_mode(mode < static_cast<int>(UpstreamMode::count) ? static_cast<UpstreamMode>(mode)
                                                                     : UpstreamMode::echo);
    checked(t.gateway.port, size, [&] {
        auto conn = connect_to(t.gateway.port);
        conn.send_all(upgrade(kPaths[data[0] % kPaths.size()]));
        conn.read_until(kAnswerBound, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
        if (!conn.received.starts_with("HTTP/1.1 101 ")) fail("a valid upgrade was not answered with 101");
        conn.send_all(frames);
        conn.shut_writing();
        // The browser has left: the session ends on both sides.
        if (!conn.read_until(10s, [](const std::string&) { return false; }))
            fail("the gateway kept the session open after the browser left");
        const auto deadline = Clock::now() + 10s;
        while (t.upstream.open_sessions() > 0) {
            if (Clock::now() > deadline) fail("an upstream session outlived the browser's");
            std::this_thread::sleep_for(1ms);
        }
    });
    return 0;
}
