#include "core/gateway/streamed_answer.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/gateway/fallback_exchange.hpp"

namespace ternivaldo::gateway {

namespace beast = boost::beast;

struct StreamedAnswer::State {
    FallbackExchange& exchange;
    http::response<http::buffer_body> response;
    // Made once the head is complete.
    std::optional<http::response_serializer<http::buffer_body>> serializer;
    bool bodiless = false;
    bool finished = false;
    bool failed = false;

    explicit State(FallbackExchange& ex) : exchange(ex) {}

    boost::asio::awaitable<bool> send(const void* data, std::size_t size, bool more) {
        auto& body = response.body();
        body.data = const_cast<void*>(data);  // buffer_body only reads through this pointer
        body.size = size;
        body.more = more;
        auto [ec, n] = co_await http::async_write(exchange.stream(), *serializer,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            failed = true;
            exchange.close_after();
        }
        co_return !ec;
    }
};

StreamedAnswer::StreamedAnswer(FallbackExchange& exchange, unsigned status, http::fields headers,
                               bool bodiless)
    : state_(std::make_unique<State>(exchange)) {
    auto& res = state_->response;
    res.result(status);
    for (const auto& field : headers) res.insert(field.name_string(), field.value());
    exchange.prepare(res);
    state_->bodiless = bodiless;
    if (!bodiless && !res.has_content_length()) {
        if (res.version() >= 11) {
            res.chunked(true);
        } else {
            // An HTTP/1.0 client learns where the body ends only from the connection's end.
            exchange.close_after();
            res.keep_alive(false);
        }
    }
    state_->serializer.emplace(res);
}

StreamedAnswer::~StreamedAnswer() = default;

bool StreamedAnswer::head_sent() const { return state_->serializer->is_header_done(); }

boost::asio::awaitable<bool> StreamedAnswer::write(std::string_view piece, bool last) {
    if (state_->failed || state_->finished) co_return false;
    if (state_->bodiless) co_return co_await finish();
    if (piece.empty() && !last) co_return true;
    state_->finished = last;
    co_return co_await state_->send(piece.data(), piece.size(), !last);
}

boost::asio::awaitable<bool> StreamedAnswer::finish() {
    if (state_->failed) co_return false;
    if (state_->finished) co_return true;
    state_->finished = true;
    if (state_->bodiless) {
        auto [ec, n] = co_await http::async_write_header(state_->exchange.stream(), *state_->serializer,
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) state_->exchange.close_after();
        co_return !ec;
    }
    co_return co_await state_->send(nullptr, 0, false);
}

void StreamedAnswer::abandon() {
    state_->failed = true;
    state_->exchange.close_after();
}

}  // namespace ternivaldo::gateway
