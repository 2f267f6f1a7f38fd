// A scriptable HTTP/1.1 and websocket server on 127.0.0.1 with a port of the system's choice,
// standing in for upstreams, Ollama, adapters, the update host or a forward proxy in tests.
// It records what it was sent and answers as scripted:
//
//   FakePeer peer(Reply::json(200, R"({"ok":true})"));          // same answer to every request
//   FakePeer peer([](const RecordedRequest& r) { return Reply::text(r.target == "/a" ? 200 : 404, "x"); });
//   Latch both(2);                                               // answer once both peers were asked
//   FakePeer api = FakePeer::answer_when(both, 200), web = FakePeer::answer_when(both, 200);
//   FakePeer slow(Reply{.body = big, .piece_size = 1024, .piece_delay = 5ms});
//   FakePeer cut(Reply{.body = std::string(100, 'x'), .close_after = 60});  // announces 100, sends 60
//   FakePeer odd(Reply::raw_bytes("HTTP/1.1 200 OK\r\n\tX-Folded: 1\r\nContent-Length: 2\r\n\r\nok"));
//   FakePeer ws(WsScript{.on_open = {WsFrame::text("hello")}, .echo = true});
//   FakePeer pinned(WsScript{.on_open = {WsFrame::close(1000)}, .hold_after_close = true});
//   FakePeer mute(Reply{.never_answer = true});                  // a handshake never answered
//   FakePeer refusing(Reply{.status = 200, .body = std::string(100, 'x'), .stall_after = 0});  // no body
//   ...
//   peer.wait_for_requests(1);  peer.requests()[0].header("authorization");
//
// As a forward proxy it needs nothing special: a proxied request arrives with an absolute
// target ("http://host/path"), an https one as CONNECT "host:443".
// Each connection is served on its own thread with blocking I/O, so scripted delays and stalls
// never hold up other connections. Destroying the peer ends every connection at once.
#pragma once
#include "core/net/http_client.hpp"
#include "tests/support/latch.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::testing {

using net::Header;
using net::Headers;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: origin form "/p?q", or absolute form through a proxy
    Headers headers;     // in the order received, repeated names kept
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;  // first value, any case
    std::vector<std::string_view> headers_named(std::string_view name) const;
};

struct Reply {
    enum class Framing {
        length,   // Content-Length (unless the headers carry one already)
        chunked,  // Transfer-Encoding: chunked, one chunk per piece
        close,    // no length; the body ends when the connection closes
    };

    unsigned status = 200;
    Headers headers{};
    std::string body{};  // any bytes
    Framing framing = Framing::length;

    std::chrono::milliseconds head_delay{0};  // wait before the head
    bool never_answer = false;                // send nothing; hold the connection until the client leaves
    std::optional<std::size_t> stall_after{};  // after the head and this many body bytes, hold the connection
    std::optional<std::size_t> close_after{};  // after the head and this many body bytes, close it
    std::size_t piece_size = 0;                // send the body in pieces of this size (0: all at once)
    std::chrono::milliseconds piece_delay{0};  // pause before every piece after the first
    Latch* wait_for = nullptr;                 // arrive on it, then answer once it releases (bound 10 s)
    // Written verbatim in place of the built answer: no head, framing or length is added, and
    // status, headers, body and the body limits above are ignored. Each piece is one write,
    // with `piece_delay` and `between_pieces` before every piece after the first. The
    // connection then serves its next request, or closes with `framing` close.
    std::vector<std::string> raw{};
    Latch* between_pieces = nullptr;  // raw pieces after the first wait for it to release (bound 10 s)

    static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
    static Reply json(unsigned status, std::string body);
    static Reply redirect(std::string location, unsigned status = 302);
    static Reply raw_bytes(std::string bytes, Framing after = Framing::length);
};

struct WsFrame {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string payload{};                      // the message, or a close frame's reason
    std::optional<std::uint16_t> close_code{};  // for close frames that carry one

    static WsFrame text(std::string payload) { return {Kind::text, std::move(payload)}; }
    static WsFrame binary(std::string payload) { return {Kind::binary, std::move(payload)}; }
    static WsFrame ping(std::string payload) { return {Kind::ping, std::move(payload)}; }
    static WsFrame close(std::uint16_t code, std::string reason = {}) { return {Kind::close, std::move(reason), code}; }
    bool operator==(const WsFrame&) const = default;
};

// Websocket behaviour for upgrade requests. Without a script an upgrade request is answered
// like any other request (by the reply or handler), which plays a refusing upstream.
struct WsScript {
    std::vector<WsFrame> on_open{};              // sent in order right after the handshake
    bool echo = true;                            // send each text or binary message back
    std::optional<std::string> subprotocol{};    // named in the 101 answer
    // A close, sent by the script or received, is neither answered nor followed by the end of
    // the connection: the peer holds it until the client ends it.
    bool hold_after_close = false;
    Latch* answer_after = nullptr;  // the handshake is answered once it releases (bound 10 s)
};

class FakePeer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    FakePeer();                        // 200 with an empty body to every request
    explicit FakePeer(Reply reply);    // this reply to every request
    explicit FakePeer(Handler handler);
    explicit FakePeer(WsScript script, Reply reply = {});
    static FakePeer answer_when(Latch& latch, unsigned status);
    // An https peer with a certificate made on the spot for 127.0.0.1; a client trusts it
    // only when given `certificate_pem()` as its roots.
    static FakePeer https(Reply reply = {});

    FakePeer(FakePeer&&) noexcept;
    FakePeer& operator=(FakePeer&&) noexcept;
    ~FakePeer();

    std::uint16_t port() const;
    std::string url() const;     // "http://127.0.0.1:<port>" ("https://" for an https peer)
    std::string ws_url() const;  // "ws://127.0.0.1:<port>"
    std::string certificate_pem() const;  // an https peer's certificate; empty otherwise

    void set_reply(Reply reply);
    void set_handler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t connections() const;  // connections accepted so far (shows connection reuse)
    // True once `count` requests have arrived; false after `bound`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // True once `count` connections have ended (the client left, or the script closed them).
    bool wait_for_closed_connections(std::size_t count,
                                     std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Websocket frames received, in order (pings and the client's close included).
    std::vector<WsFrame> ws_frames() const;
    bool wait_for_ws_frames(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A loopback address whose connections never complete: its listen queue is full and nothing
// accepts, so a client's connect attempt hangs until the client's own connect time-out.
class BlackHole {
public:
    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    std::string url() const;

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace ternivaldo::testing
