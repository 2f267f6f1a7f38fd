// The websocket side and the raw answers of the fake peer, which the gateway's tests stand on.
#include "tests/support/fake_peer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace ternivaldo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(FakePeerWebsocket, GreetsEchoesAndRecordsFramesAndTheUpgrade) {
    // The peer sends the text and then the ping as soon as the socket opens, and picks "b" from
    // the protocols the client offers.
    FakePeer peer(WsScript{.on_open = {WsFrame::text("hello"), WsFrame::ping("p1")}, .subprotocol = "b"});
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), peer.port()});
    // The decorator changes the upgrade request just before Beast sends it; the peer's record of
    // it is checked at the end.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, "a, b");
        req.set(beast::http::field::cookie, "c=1");
    }));
    websocket::response_type answer;
    ws.handshake(answer, "127.0.0.1", "/room?x=1");
    EXPECT_EQ(answer[beast::http::field::sec_websocket_protocol], "b");

    beast::flat_buffer in;
    ws.read(in);
    EXPECT_EQ(beast::buffers_to_string(in.data()), "hello");

    ws.binary(true);
    // The length is given because the first byte is zero, which would otherwise end the string at
    // once.
    const std::string bytes("\x00\xff\x10", 3);
    ws.write(asio::buffer(bytes));
    // Beast appends to the buffer, so the greeting has to go before the echo is read.
    in.clear();
    ws.read(in);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(in.data()), bytes);
    ws.close(websocket::close_reason(websocket::close_code::going_away, "bye"));

    ASSERT_TRUE(peer.wait_for_ws_frames(3));
    const auto frames = peer.ws_frames();
    // Beast answers the greeting's ping while it reads the echo, after the binary went out.
    EXPECT_EQ(frames[0], WsFrame::binary(bytes));
    EXPECT_EQ(frames[1], (WsFrame{WsFrame::Kind::pong, "p1"}));
    // 1001 is the number on the wire for going_away.
    EXPECT_EQ(frames[2], WsFrame::close(1001, "bye"));
    // The upgrade is recorded like an ordinary request, so its target and headers can be read
    // back.
    const auto upgrade = peer.requests().at(0);
    EXPECT_EQ(upgrade.target, "/room?x=1");
    EXPECT_EQ(upgrade.header("sec-websocket-protocol"), "a, b");
    EXPECT_EQ(upgrade.header("cookie"), "c=1");
}

TEST(FakePeerWebsocket, WithoutAScriptAnUpgradeGetsThePlainReply) {
    FakePeer peer(Reply::text(403, "no"));
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), peer.port()});
    beast::error_code ec;
    ws.handshake("127.0.0.1", "/", ec);
    // Beast reports any answer other than 101 this way; the error_code overload returns it instead
    // of throwing.
    EXPECT_EQ(ec, websocket::error::upgrade_declined);
}

// Raw answers reach the client byte for byte, pieces apart, and the connection serves on.
TEST(FakePeerRaw, WritesTheBytesAsGivenThenServesTheNextRequest) {
    // A folded line straight after the status line continues no field, so only bytes written
    // untouched can carry it.
    const std::string odd = "HTTP/1.1 200 OK\r\n\tX-Folded: 1\r\nContent-Length: 2\r\n\r\n";
    // The two pieces go out 50 ms apart; the body "ok" is the two bytes that the head's
    // Content-Length announces.
    FakePeer peer(Reply{.piece_delay = std::chrono::milliseconds(50), .raw = {odd, "ok"}});
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), peer.port()});
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string got;
    for (int round = 1; round <= 2; ++round) {
        asio::write(socket, asio::buffer(request));
        // The text is not cleared between rounds, so round two waits for both answers, twice the
        // length of one.
        const std::size_t want = round * (odd.size() + 2);
        // One read may return only the head, or part of it, because the pieces arrive apart.
        while (got.size() < want) {
            char buffer[256];
            got.append(buffer, socket.read_some(asio::buffer(buffer)));
        }
    }
    EXPECT_EQ(got, odd + "ok" + odd + "ok");
    // Both rounds used one socket, so the peer must not have closed it after the first raw answer.
    EXPECT_EQ(peer.connections(), 1u);
}

}  // namespace
}  // namespace ternivaldo::testing
