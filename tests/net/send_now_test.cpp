/*
 * Checks partial sending over a list of buffers: drop_front must leave exactly the unsent bytes,
 * and send_now must report how many the socket took. The first test works on memory alone, trying
 * each possible count. The second joins both calls in a loop over a local socket pair, feeding
 * each sent count back into drop_front.
 */
#include "core/net/send_now.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ternivaldo::net {
namespace {

namespace asio = boost::asio;

std::string joined(std::span<const asio::const_buffer> buffers) {
    std::string out;
    for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

TEST(SendNow, WhatIsLeftAfterAnyCountSent) {
    // The empty b puts a zero-length buffer on a boundary. With n = 5, "abc", b and "de" go,
    // leaving "fgh" and "ij".
    const std::string a = "abc", b, c = "defgh", d = "ij";
    const std::string whole = a + b + c + d;
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        std::vector<asio::const_buffer> buffers{asio::buffer(a), asio::buffer(b), asio::buffer(c), asio::buffer(d)};
        const auto rest = drop_front(buffers, n);
        EXPECT_EQ(joined(rest), whole.substr(n)) << n;
        EXPECT_EQ(total_size(rest), whole.size() - n) << n;
    }
}

TEST(SendNow, SendsWhatTheSocketTakesAndTheRestAfter) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string first(300'000, '\0'), second(300'000, '\0');
    // Both factors are odd, so each pattern repeats only after 256 bytes, and the differing
    // factors expose swapped buffers.
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7), second[i] = static_cast<char>(i * 13);
    std::vector<asio::const_buffer> buffers{asio::buffer(first), asio::buffer(second)};
    std::span<asio::const_buffer> left(buffers);
    std::string received;
    boost::system::error_code ec;
    const auto first_sent = send_now(fds[0], left, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_LT(first_sent, first.size() + second.size()) << "a full send buffer takes part";
    left = drop_front(left, first_sent);
    char chunk[65536];
    // One thread plays both ends, so neither call may block; the cap turns a stall into a failure
    // instead of a hang.
    for (int rounds = 0; received.size() < first.size() + second.size() && rounds < 100'000; ++rounds) {
        if (!left.empty()) {
            const auto sent = send_now(fds[0], left, ec);
            ASSERT_FALSE(ec) << ec.message();
            left = drop_front(left, sent);
        }
        const auto n = ::recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
        // With nothing to read, recv gives -1 and the next round tries again.
        if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(received == first + second);

    // A peer that is gone is an error, not a signal that ends the process.
    ::close(fds[1]);
    send_now(fds[0], buffers, ec);
    EXPECT_EQ(ec, boost::system::errc::broken_pipe);
    ::close(fds[0]);
}

}  // namespace
}  // namespace ternivaldo::net
