/*
 * Plays a scripted server on loopback: one thread accepts, and each connection gets a worker
 * thread that parses a request, records it, asks the handler for a reply and writes that reply out
 * piece by piece. A TLS layer is put under the same request loop when a context is set, and a
 * plain connection asking for an upgrade leaves the loop for the websocket script. The handler,
 * the websocket script, the records and the counters are shared under one mutex, and its condition
 * variable wakes the waiting calls. Shutdown has a fixed order: wake the blocked sockets, release
 * the mutex, then join. The black hole works the other way round, listening on a raw socket and
 * never accepting.
 */
#include "tests/support/fake_peer.hpp"

#include "core/net/reason_phrases.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ternivaldo::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The result is a view, so the record must outlive it. `requests()` returns copies: keep the copy
// in a variable when the view is used past the same statement.
std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
    return net::find_header(headers, name);
}

std::vector<std::string_view> RecordedRequest::headers_named(std::string_view name) const {
    return net::find_headers(headers, name);
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
    return Reply{.status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
}

Reply Reply::json(unsigned status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::redirect(std::string location, unsigned status) {
    return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
}

// `after` leaves the bytes as they are. answer() only checks whether it is `close`, which ends the
// connection after the last piece.
Reply Reply::raw_bytes(std::string bytes, Framing after) {
    Reply reply{.framing = after};
    reply.raw.push_back(std::move(bytes));
    return reply;
}

// Lives behind a pointer, so the `this` held by the threads stays valid when the FakePeer is
// moved.
struct FakePeer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;

    // Mutable, so that the const queries can lock and wait.
    mutable std::mutex mu;
    mutable std::condition_variable_any changed;
    Handler handler;
    std::optional<WsScript> ws;
    std::vector<RecordedRequest> requests;
    std::vector<WsFrame> frames;
    std::size_t accepted = 0;
    std::size_t closed = 0;
    std::unique_ptr<asio::ssl::context> tls;  // set for an https peer
    std::string certificate_pem;
    // Set and read under `mu`: once it is true the accept loop adds no worker, so the list taken
    // by stop() is complete.
    bool stopping = false;
    // A list, because each worker keeps an iterator to its own entry while others are added and
    // erased.
    std::list<std::shared_ptr<tcp::socket>> sockets;
    // A finished worker stays here until stop() joins it.
    std::vector<std::jthread> workers;
    std::jthread accept_thread;

    void start();
    void stop();
    void serve(const std::shared_ptr<tcp::socket>& socket, std::stop_token stop);
    template <class Stream>
    void serve_requests(Stream& stream, std::stop_token stop);
    template <class Stream>
    bool answer(Stream& stream, const RecordedRequest& request, bool head_only, std::stop_token stop);
    void serve_websocket(tcp::socket& socket, http::request<http::string_body> upgrade, const WsScript& script,
                         std::stop_token stop);

    void record(RecordedRequest r) {
        std::lock_guard lock(mu);
        requests.push_back(std::move(r));
        changed.notify_all();
    }
    void record(WsFrame f) {
        std::lock_guard lock(mu);
        frames.push_back(std::move(f));
        changed.notify_all();
    }
    // A scripted pause that ends early when the peer stops.
    static void pause(std::chrono::milliseconds delay, std::stop_token stop) {
        // Nobody notifies this local condition variable and its predicate is constant false, so
        // the wait ends only by the time running out or by a stop request.
        if (delay.count() <= 0) return;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, delay, [] { return false; });
    }
};

namespace {

// Blocks until the client closes its side or the peer shuts the socket down.
template <class Stream>
void hold(Stream& stream) {
    // What arrives is thrown away. No stop token is looked at here: stop() ends the wait by
    // shutting the socket down, which makes the read fail.
    char sink[4096];
    beast::error_code ec;
    while (!ec) stream.read_some(asio::buffer(sink), ec);
}

template <class Stream>
bool write_all(Stream& stream, std::string_view bytes) {
    beast::error_code ec;
    // asio::write repeats until every byte is taken or an error occurs, so false means that the
    // connection can no longer be used.
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

// The free function is part of the type, so the deleter holds no state. It must return void, which
// is why BIO_free_all is used for a BIO.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

std::string pem_of(const std::function<int(BIO*)>& write) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the memory of the BIO, so the text is copied out before `bio` frees it.
    return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed certificate for 127.0.0.1 that may also stand as its own root.
std::pair<std::string, std::string> make_certificate() {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does not make it
    // "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients check an IP address against the alternative names, so the CN alone would not do.
    // CA:TRUE lets the certificate be accepted as a root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so the extension is still ours to free. Position -1 appends
        // it.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last, because the signature covers everything set above.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }),
            pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

WsFrame close_frame_of(const websocket::close_reason& reason) {
    WsFrame close{WsFrame::Kind::close, std::string(reason.reason.c_str()), std::nullopt};
    // A close frame may come without a code. It is then recorded with an empty `close_code`, which
    // differs from an explicit 1000.
    if (reason.code != websocket::close_code::none) close.close_code = static_cast<std::uint16_t>(reason.code);
    return close;
}

// A server's close frame, written by hand: the websocket's own close would wait for the reply
// and end the connection.
std::string unmasked_close_frame(const WsFrame& frame) {
    std::string payload;
    // A reason may only follow a code, so without a code the payload stays empty and the reason is
    // left out.
    if (frame.close_code) {
        payload.push_back(static_cast<char>(*frame.close_code >> 8));
        payload.push_back(static_cast<char>(*frame.close_code & 0xFF));
        payload += frame.payload;
    }
    // 0x88 is the final-frame bit plus opcode 8, and the next byte is the length with the mask bit
    // clear. Close code 1000 (0x03E8) without a reason gives 88 02 03 E8. One length byte serves
    // up to 125 bytes of payload, so the reason may have at most 123.
    return std::string{'\x88', static_cast<char>(payload.size())} + payload;
}

// Chunk sizes are written in bare hexadecimal: 1024 becomes "400".
std::string hex(std::size_t n) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n, 16);
    return std::string(buffer, end);
}

}  // namespace

void FakePeer::Impl::start() {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    // Listening begins before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept() has not been reached yet.
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
    accept_thread = std::jthread([this](std::stop_token) {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io);
            beast::error_code ec;
            acceptor.accept(*socket, ec);
            // Taken only after accept() returns, so a blocked accept never holds up the queries.
            // `stopping` is checked before `ec`, because stop() makes accept() fail and a retry
            // would then loop on.
            std::lock_guard lock(mu);
            if (stopping) return;
            if (ec) continue;
            // Sends small pieces at once instead of letting the system gather them, so scripted
            // piece boundaries and pauses show on the wire.
            socket->set_option(tcp::no_delay(true), ec);
            ++accepted;
            // Registered under the same lock as the check of `stopping`, so stop() finds every
            // socket that has a worker.
            const auto slot = sockets.insert(sockets.end(), socket);
            workers.emplace_back([this, socket, slot](std::stop_token stop) {
                serve(socket, stop);
                // Erasing and closing happen under one lock, so stop() never calls shutdown() on a
                // descriptor number that is already closed and perhaps reused. The captured
                // pointer keeps the socket alive after the erase.
                std::lock_guard lock(mu);
                // Closed here, so that a test counting descriptors sees the connection gone.
                sockets.erase(slot);
                beast::error_code ignored;
                socket->close(ignored);
                ++closed;
                changed.notify_all();
            });
        }
    });
}

void FakePeer::Impl::stop() {
    std::vector<std::jthread> joined;
    {
        std::lock_guard lock(mu);
        stopping = true;
        // shutdown() wakes threads blocked in accept() or read() on these sockets.
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        for (auto& s : sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
        // Moved out to be joined without the lock: each worker takes `mu` at its end, and joining
        // it while holding `mu` would deadlock.
        joined.swap(workers);
    }
    if (accept_thread.joinable()) accept_thread.join();
    joined.clear();  // each jthread is asked to stop, then joined
}

void FakePeer::Impl::serve(const std::shared_ptr<tcp::socket>& socket, std::stop_token stop) {
    if (!tls) {
        serve_requests(*socket, stop);
        return;
    }
    // The TLS stream only refers to the socket, and the worker closes it afterwards. After a
    // failed handshake the connection ends with no request recorded.
    asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serve_requests(stream, stop);
}

template <class Stream>
void FakePeer::Impl::serve_requests(Stream& stream, std::stop_token stop) {
    // Kept across requests: bytes read past the end of one request belong to the next.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Raised to 1 MiB of headers and 64 MiB of body, above the parser's defaults. A larger
        // request is a read error and ends the connection unrecorded.
        parser.header_limit(1 << 20);
        parser.body_limit(64ull << 20);
        beast::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec) return;
        auto request = parser.release();

        RecordedRequest recorded{.method = std::string(request.method_string()),
                                 .target = std::string(request.target()),
                                 .headers = {},
                                 .body = request.body()};
        for (const auto& field : request) {
            recorded.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        std::optional<WsScript> script;
        {
            std::lock_guard lock(mu);
            // Copied, so that the script is used without holding the lock.
            script = ws;
        }
        // Recorded before any answer, so a test can wait for the request even when the reply is
        // delayed or never sent.
        record(recorded);
        // serve_websocket() takes a plain socket, so this branch is not compiled for TLS. There an
        // upgrade request gets the ordinary reply.
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            if (script && websocket::is_upgrade(request)) {
                serve_websocket(stream, std::move(request), *script, stop);
                return;
            }
        }
        const bool keep_alive = request.keep_alive();
        // The answer is written in either case. The connection ends if the reply asks for it or if
        // the client did not want to keep it alive.
        if (!answer(stream, recorded, request.method() == http::verb::head, stop) || !keep_alive) {
            beast::error_code ignored;
            // Ends only the sending side, so the client reads what was written and then the end of
            // the stream. The worker closes the socket after serve() returns.
            beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
    }
}

// Writes the scripted answer; false when the connection must end afterwards.
template <class Stream>
bool FakePeer::Impl::answer(Stream& socket, const RecordedRequest& request, bool head_only, std::stop_token stop) {
    Handler h;
    {
        std::lock_guard lock(mu);
        // The handler is copied and called without the lock, so it may be slow, or query this same
        // peer, without blocking others.
        h = handler;
    }
    Reply reply = h(request);
    // Arriving before waiting lets peers that share a latch release each other: with a latch of 2,
    // the first one asked waits for the second. The result of the wait is not looked at, so the
    // reply also goes ahead when the 10 seconds run out.
    if (reply.wait_for) {
        reply.wait_for->arrive();
        reply.wait_for->wait(std::chrono::seconds(10), stop);
    }
    if (reply.never_answer) {
        hold(socket);
        return false;
    }
    pause(reply.head_delay, stop);
    if (!reply.raw.empty()) {
        for (std::size_t i = 0; i < reply.raw.size() && !stop.stop_requested(); ++i) {
            if (i > 0) pause(reply.piece_delay, stop);
            if (i > 0 && reply.between_pieces) reply.between_pieces->wait(std::chrono::seconds(10), stop);
            if (!write_all(socket, reply.raw[i])) return false;
        }
        // The framing only decides here whether the connection stays open for the next request.
        return reply.framing != Reply::Framing::close && !stop.stop_requested();
    }

    // HEAD, 204, 304 and 1xx answers end with their head. A body sent after it would be read as
    // the start of the next answer.
    const bool bodiless = head_only || reply.status == 204 || reply.status == 304 || reply.status < 200;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(net::reason_phrase(reply.status).value_or("Whatever")) + "\r\n";
    for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
    switch (reply.framing) {
    case Reply::Framing::length:
        // A length given in the headers wins, so a script can announce a false one. HEAD and 304
        // still announce the size of the body they do not carry, while 1xx and 204 announce none.
        if (!net::find_header(reply.headers, "content-length") && reply.status >= 200 && reply.status != 204) {
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        break;
    case Reply::Framing::chunked:
        if (!bodiless) head += "Transfer-Encoding: chunked\r\n";
        break;
    case Reply::Framing::close:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    if (!write_all(socket, head)) return false;
    if (bodiless) return true;

    // The smallest bound wins: a body of 100 with `stall_after` 30 and `close_after` 60 sends 30
    // bytes, and the stall is checked first below.
    const std::size_t limit = std::min({reply.body.size(), reply.stall_after.value_or(SIZE_MAX),
                                        reply.close_after.value_or(SIZE_MAX)});
    const std::size_t piece = reply.piece_size == 0 ? std::max<std::size_t>(limit, 1) : reply.piece_size;
    // A body of 10 with `piece_size` 4 goes out as 4, 4 and 2 bytes, with a pause before the
    // second and the third. An empty body writes no piece, which matters for chunked framing,
    // where a chunk of size zero ends the body.
    for (std::size_t sent = 0; sent < limit && !stop.stop_requested();) {
        if (sent > 0) pause(reply.piece_delay, stop);
        const auto part = std::string_view(reply.body).substr(sent, std::min(piece, limit - sent));
        const bool ok = reply.framing == Reply::Framing::chunked
                            ? write_all(socket, hex(part.size()) + "\r\n" + std::string(part) + "\r\n")
                            : write_all(socket, part);
        if (!ok) return false;
        sent += part.size();
    }
    // A bound beyond the body has no effect: `stall_after` 200 on a body of 100 gives the full
    // answer. A bound equal to the size sends the whole body and then holds, and chunked framing
    // leaves out its last chunk.
    if (reply.stall_after && *reply.stall_after <= reply.body.size()) {
        hold(socket);
        return false;
    }
    if (reply.close_after && *reply.close_after <= reply.body.size()) return false;
    if (reply.framing == Reply::Framing::chunked && !write_all(socket, "0\r\n\r\n")) return false;
    return reply.framing != Reply::Framing::close;
}

void FakePeer::Impl::serve_websocket(tcp::socket& socket, http::request<http::string_body> upgrade,
                                     const WsScript& script, std::stop_token stop) {
    // Refers to the socket without owning it, so hold() and the handwritten close frame can use
    // the socket directly.
    websocket::stream<tcp::socket&> ws(socket);
    if (script.subprotocol) {
        // Runs while accept() builds the 101 answer, so it has to be set before that call.
        ws.set_option(websocket::stream_base::decorator([p = *script.subprotocol](websocket::response_type& res) {
            res.set(http::field::sec_websocket_protocol, p);
        }));
    }
    // Tells the read loop that the callback has already recorded the close and waited for the
    // client, so the loop must not record it again.
    bool held = false;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) record(WsFrame::ping(std::string(payload)));
        if (kind == websocket::frame_type::pong) record(WsFrame{WsFrame::Kind::pong, std::string(payload)});
        if (kind == websocket::frame_type::close && script.hold_after_close) {
            // Inside the read, before it would answer the close and end the connection.
            record(close_frame_of(ws.reason()));
            held = true;
            hold(socket);
        }
    });
    // The upgrade request is already recorded here, so a test can see it while the handshake is
    // still pending.
    if (script.answer_after) script.answer_after->wait(std::chrono::seconds(10), stop);
    beast::error_code ec;
    ws.accept(upgrade, ec);
    if (ec) return;
    for (const auto& frame : script.on_open) {
        switch (frame.kind) {
        case WsFrame::Kind::text:
        case WsFrame::Kind::binary:
            // The kind is a setting of the stream, so it is set anew for each message.
            ws.text(frame.kind == WsFrame::Kind::text);
            ws.write(asio::buffer(frame.payload), ec);
            break;
        case WsFrame::Kind::ping:
            // Ping and pong payloads are control frame data, which holds at most 125 bytes.
            ws.ping(websocket::ping_data(frame.payload), ec);
            break;
        case WsFrame::Kind::pong:
            ws.pong(websocket::ping_data(frame.payload), ec);
            break;
        case WsFrame::Kind::close:
            if (script.hold_after_close) {
                // Goes around the websocket stream, and any frames scripted after this one are not
                // sent.
                write_all(socket, unmasked_close_frame(frame));
                hold(socket);
                return;
            }
            // A scripted close without a code is sent as 1000. This call also waits for the
            // client's own close frame.
            ws.close(websocket::close_reason(static_cast<websocket::close_code>(frame.close_code.value_or(1000)),
                                             frame.payload),
                     ec);
            break;
        }
        if (ec) return;
    }
    for (;;) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (held) return;
        // Reported after a complete closing handshake. Other read errors, such as a dropped
        // connection, end the loop without a close being recorded.
        if (ec == websocket::error::closed) {
            record(close_frame_of(ws.reason()));
            return;
        }
        if (ec) return;
        const bool text = ws.got_text();
        // Recorded before the echo, so a client that has received its echo finds the message in
        // `ws_frames()`.
        record(WsFrame{text ? WsFrame::Kind::text : WsFrame::Kind::binary, beast::buffers_to_string(message.data())});
        if (script.echo) {
            ws.text(text);
            ws.write(message.data(), ec);
            if (ec) return;
        }
    }
}

FakePeer::FakePeer() : FakePeer(Reply{}) {}

FakePeer::FakePeer(Reply reply) : FakePeer(Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; })) {}

FakePeer::FakePeer(Handler handler) : impl_(std::make_unique<Impl>()) {
    // Set before start(), so the first connection already finds a handler to copy.
    impl_->handler = std::move(handler);
    impl_->start();
}

FakePeer::FakePeer(WsScript script, Reply reply) : FakePeer(std::move(reply)) {
    // The peer is already listening when the script arrives, hence the lock.
    std::lock_guard lock(impl_->mu);
    impl_->ws = std::move(script);
}

FakePeer FakePeer::https(Reply reply) {
    FakePeer peer(std::move(reply));
    auto [certificate, key] = make_certificate();
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(certificate));
    context->use_private_key(asio::buffer(key), asio::ssl::context::pem);
    std::lock_guard lock(peer.impl_->mu);
    peer.impl_->tls = std::move(context);
    peer.impl_->certificate_pem = std::move(certificate);
    return peer;
}

std::string FakePeer::certificate_pem() const {
    std::lock_guard lock(impl_->mu);
    return impl_->certificate_pem;
}

FakePeer FakePeer::answer_when(Latch& latch, unsigned status) {
    // Only the address of the latch is kept, so it must outlive the requests answered here.
    return FakePeer(Reply{.status = status, .wait_for = &latch});
}

FakePeer::FakePeer(FakePeer&&) noexcept = default;
FakePeer& FakePeer::operator=(FakePeer&&) noexcept = default;

FakePeer::~FakePeer() {
    // A moved-from peer has no Impl. Otherwise the sockets must be woken before the members go,
    // since the destructor of a jthread would wait on a blocked accept().
    if (impl_) impl_->stop();
}

// Needs no lock: the port is set before the accept thread starts and does not change.
std::uint16_t FakePeer::port() const { return impl_->port; }
std::string FakePeer::url() const {
    std::lock_guard lock(impl_->mu);
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}
std::string FakePeer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

void FakePeer::set_reply(Reply reply) {
    set_handler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakePeer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mu);
    // Takes effect from the next request, also on connections already open. A request being
    // answered keeps the handler it copied.
    impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakePeer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t FakePeer::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepted;
}

bool FakePeer::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mu);
    // Counts from the start of the peer, not from this call, so it returns at once when enough
    // requests have already arrived.
    return impl_->changed.wait_for(lock, bound, [&] { return impl_->requests.size() >= count; });
}

bool FakePeer::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, bound, [&] { return impl_->closed >= count; });
}

std::vector<WsFrame> FakePeer::ws_frames() const {
    std::lock_guard lock(impl_->mu);
    return impl_->frames;
}

bool FakePeer::wait_for_ws_frames(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, bound, [&] { return impl_->frames.size() >= count; });
}

BlackHole::BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port in `address` lets the system choose one, and getsockname() then writes the
    // chosen port back for the connects below.
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("BlackHole: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Fill the listen queue; nothing ever accepts, so later handshakes are dropped.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so a connect that cannot complete returns at once instead of hanging the
        // constructor. Its result is not needed.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Kept open until the destructor, so that these connections go on occupying the queue.
        fillers_.push_back(fd);
    }
}

BlackHole::~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

std::string BlackHole::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace ternivaldo::testing
