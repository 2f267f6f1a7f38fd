/*
 * Fixes the head and the body's framing in the constructor, then sends everything through
 * State::send, which gathers what is due into one write. The finished and failed flags decide
 * whether a later call still writes: a failed write or abandon stops all output, and an ended body
 * takes no more pieces.
 */
#include "core/gateway/streamed_answer.hpp"

#include <array>
#include <cstdio>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "core/gateway/answer_writer.hpp"
#include "core/gateway/fallback_exchange.hpp"
#include "core/net/send_now.hpp"

namespace ternivaldo::gateway {

namespace asio = boost::asio;

struct StreamedAnswer::State {
    FallbackExchange& exchange;
    std::string head;  // goes out with the first piece
    bool head_sent = false;
    bool chunked = false;
    bool bodiless = false;
    bool finished = false;
    bool failed = false;

    explicit State(FallbackExchange& ex) : exchange(ex) {}

    // One gather write: the head while it is due, the piece (framed when chunked) and, for
    // the last one, the final chunk.
    asio::awaitable<bool> send(std::string_view piece, bool last) {
        // Five is the most one call needs: head, size line, piece, its line end and the final
        // chunk.
        std::array<asio::const_buffer, 5> out;
        std::size_t count = 0;
        if (!head_sent) out[count++] = asio::buffer(head);
        char size_line[24];
        // A 26-byte piece gets the size line "1a". An empty piece gets none, since a chunk of size
        // zero would end the body.
        if (chunked && !piece.empty()) {
            const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
            out[count++] = asio::buffer(size_line, static_cast<std::size_t>(n));
        }
        if (!piece.empty()) out[count++] = asio::buffer(piece);
        if (chunked && !piece.empty()) out[count++] = asio::buffer("\r\n", 2);
        if (chunked && last) out[count++] = asio::buffer("0\r\n\r\n", 5);
        // Reached, for example, by finish on an unchunked answer whose head has gone already.
        if (count == 0) co_return true;
        const std::span buffers(out.data(), count);  // named: see the compiler note on co_await temporaries
        if (co_await net::send_whole(exchange.stream(), buffers)) {
            failed = true;
            exchange.close_after();
            co_return false;
        }
        // Set only after the write succeeded, so head_sent() stays false when the head's own write
        // failed.
        head_sent = true;
        co_return true;
    }
};

StreamedAnswer::StreamedAnswer(FallbackExchange& exchange, unsigned status, http::fields headers,
                               bool bodiless)
    : state_(std::make_unique<State>(exchange)) {
    http::response<http::empty_body> res;
    static_cast<http::fields&>(res.base()) = std::move(headers);
    res.result(status);
    exchange.prepare(res);
    state_->bodiless = bodiless;
    // A bodiless answer gets no framing here, so chunked stays false and no final chunk can follow
    // its head.
    if (!bodiless && !res.has_content_length()) {
        if (res.version() >= 11) {
            res.chunked(true);
            state_->chunked = true;
        } else {
            // An HTTP/1.0 client learns where the body ends only from the connection's end.
            exchange.close_after();
            res.keep_alive(false);
        }
    }
    // Rendered last, once the framing headers are settled; the headers are not consulted again.
    state_->head = head_text(res.base());
}

StreamedAnswer::~StreamedAnswer() = default;

bool StreamedAnswer::head_sent() const { return state_->head_sent; }

// The piece is not copied, so its bytes must live until the write completes. For a bodiless answer
// the piece is dropped and the first call ends the answer; later calls return false. An empty
// piece that is not the last sends nothing, not even a head still due.
asio::awaitable<bool> StreamedAnswer::write(std::string_view piece, bool last) {
    if (state_->failed || state_->finished) co_return false;
    if (state_->bodiless) co_return co_await finish();
    if (piece.empty() && !last) co_return true;
    state_->finished = last;
    co_return co_await state_->send(piece, last);
}

asio::awaitable<bool> StreamedAnswer::send_head() {
    if (state_->failed) co_return false;
    if (state_->head_sent || state_->finished) co_return true;
    co_return co_await state_->send({}, false);
}

// Calling it again after the end returns true without writing, so it may follow a write that was
// already the last.
asio::awaitable<bool> StreamedAnswer::finish() {
    if (state_->failed) co_return false;
    if (state_->finished) co_return true;
    state_->finished = true;
    co_return co_await state_->send({}, !state_->bodiless);
}

void StreamedAnswer::abandon() {
    state_->failed = true;
    state_->exchange.close_after();
}

}  // namespace ternivaldo::gateway
