// The stream under the browser's websocket: bytes pass through unchanged while the frame
// headers are followed, so a single frame longer than the limit fails the read, as the
// HTTP framework's websocket does (the message limit alone would let one 60 MiB frame in).
// Bytes taken from the socket before the websocket reads (while the upstream is being opened
// and the browser is watched) are handed out first, and then the end of stream or failure met
// there: the socket reports an end only once.
#pragma once
#include <array>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/gateway/ws_stream_layer.hpp"

namespace ternivaldo::gateway {

class FrameLimitedStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    FrameLimitedStream(boost::asio::ip::tcp::socket&& socket, std::uint64_t frame_limit)
        : next_(std::move(socket)), limit_(frame_limit) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    // What was read from the socket ahead of the websocket; its next reads take it first.
    boost::beast::flat_buffer& read_ahead() noexcept { return ahead_; }
    // How the reading ahead ended, when the socket's end came there.
    void keep_read_ahead_end(boost::beast::error_code ec) noexcept { ahead_end_ = ec; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        if (ahead_.size() == 0 && !ahead_end_) {
            return async_read_checked(next_, buffers, std::forward<Token>(token),
                                      [this](const Buffers& b, std::size_t n) { return limit_check(b, n); });
        }
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            [this, buffers, posted = false](auto& self) mutable {
                if (!posted) {
                    // Never completes inside the call that started it.
                    posted = true;
                    boost::asio::post(next_.get_executor(), std::move(self));
                    return;
                }
                const auto n = boost::asio::buffer_copy(buffers, ahead_.data());
                ahead_.consume(n);
                // The relay may run for hours: what held the bytes goes once they are out.
                if (ahead_.size() == 0) ahead_.shrink_to_fit();
                self.complete(n == 0 ? ahead_end_ : limit_check(buffers, n), n);
            },
            token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class Buffers>
    boost::beast::error_code limit_check(const Buffers& buffers, std::size_t n) {
        if (follow(buffers, n)) return {};
        return boost::beast::websocket::error::message_too_big;
    }

    // Walks the first `n` bytes; false once a frame header announces more than the limit.
    template <class Buffers>
    bool follow(const Buffers& buffers, std::size_t n) {
        for (const auto b : boost::beast::buffers_range_ref(buffers)) {
            auto p = static_cast<const unsigned char*>(b.data());
            auto left = std::min(n, b.size());
            n -= left;
            while (left > 0) {
                // Payload is skipped by count, never examined. The skip is capped at what this
                // buffer holds, and the rest carries over to the next buffer or read.
                if (payload_left_ > 0) {
                    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, left));
                    payload_left_ -= skip;
                    p += skip;
                    left -= skip;
                    continue;
                }
                header_[have_++] = *p++;
                --left;
                // The second byte settles the header's full size: 2 bytes, plus 2 or 8 for an
                // extended length, plus 4 for a mask key. A masked frame with length code 126
                // therefore needs 2 + 2 + 4 = 8 bytes.
                if (have_ == 2) {
                    const auto len7 = header_[1] & 0x7F;
                    need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
                }
                if (have_ >= 2 && have_ == need_) {
                    if (!frame_complete()) return false;
                }
            }
            if (n == 0) break;
        }
        return true;
    }

    // Decodes the length, most significant byte first: code 126 followed by 0x01 0x00 gives 256. A
    // length equal to the limit passes. A zero length leaves no payload to skip, so the next byte
    // starts a new header.
    bool frame_complete() {
        const auto len7 = header_[1] & 0x7F;
        std::uint64_t length = len7;
        const std::size_t bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        if (bytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
        }
        have_ = 0;
        need_ = 2;
        if (length > limit_) return false;
        payload_left_ = length;
        return true;
    }

    next_layer_type next_;
    boost::beast::flat_buffer ahead_;
    boost::beast::error_code ahead_end_;
    std::uint64_t limit_;
    // The longest header takes 14 bytes: 2 fixed, 8 of length and 4 of mask key.
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t payload_left_ = 0;
};

template <class Handler>
void async_teardown(boost::beast::role_type, FrameLimitedStream& stream, Handler&& handler) {
    async_end_sending(stream.next_layer(), std::forward<Handler>(handler));
}

inline void teardown(boost::beast::role_type, FrameLimitedStream& stream, boost::beast::error_code& ec) {
    end_sending(stream.next_layer());
    ec = {};
}

}  // namespace ternivaldo::gateway
