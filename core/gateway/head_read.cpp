#include "core/gateway/head_read.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace ternivaldo::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<beast::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             BoundedRequestParser<http::empty_body>& parser,
                                             std::chrono::steady_clock::time_point& first_byte) {
    // The request line and one line per field; the blank line would have ended the head.
    constexpr std::size_t kMostLineEnds = kFieldCountLimit + 1;
    std::size_t scanned = 0;
    std::size_t line_ends = 0;
    bool started = buffer.size() > 0;
    if (started) first_byte = std::chrono::steady_clock::now();
    for (;;) {
        beast::error_code ec;
        if (buffer.size() > 0) {
            // Counted before the parser takes them: it takes the first fields it sees, and then
            // nothing more until the whole head is there.
            const auto* bytes = static_cast<const char*>(buffer.data().data());
            line_ends += std::count(bytes + scanned, bytes + buffer.size(), '\n');
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            scanned = buffer.size();
            if (ec && ec != http::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return beast::error_code();
            if (line_ends > kMostLineEnds) co_return http::error::header_limit;
        }
        auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                            asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        if (n > 0 && !started) {
            started = true;
            first_byte = std::chrono::steady_clock::now();
        }
        if (read_ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec ? ec : http::error::partial_message;
        }
        if (read_ec) co_return read_ec;
    }
}

}  // namespace ternivaldo::gateway
