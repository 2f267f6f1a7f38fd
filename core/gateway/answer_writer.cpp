/*
 * Turns an answer's head into one string and sends it with the body in a single gather write.
 * write_answer settles the framing fields first, because head_text copies whatever fields the head
 * holds at that moment. A chunked answer whose body is to be sent goes through Beast's own writer
 * instead.
 */
#include "core/gateway/answer_writer.hpp"

#include "core/net/send_now.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

namespace ternivaldo::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::string head_text(const http::response_header<>& head) {
    const auto reason = head.reason();
    // 17 is the 13 bytes from `HTTP/` to the space after the code, the CRLF after the reason and
    // the CRLF of the blank line. Each field adds 4 for `: ` and its CRLF, so the appends below
    // fit the reserved size.
    std::size_t size = 17 + reason.size();
    for (const auto& field : head) size += field.name_string().size() + field.value().size() + 4;
    std::string text;
    text.reserve(size);
    const unsigned version = head.version(), code = head.result_int();
    // Beast holds the version as major * 10 + minor, so 11 gives '1' and '1'. Code 404 gives 404 /
    // 100 % 10 = 4, then 0, then 4.
    const char status_line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                                static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100 % 10),
                                static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
    text.append(status_line, sizeof status_line).append(reason).append("\r\n");
    for (const auto& field : head) text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    text.append("\r\n");
    return text;
}

asio::awaitable<beast::error_code> write_answer(beast::tcp_stream& stream, Response& answer, bool head_only) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    if (head_only) {
        answer.content_length(answer.body().size());
    } else if (!answer.has_content_length() && !answer.chunked()) {
        answer.prepare_payload();
    }
    if (answer.chunked() && !head_only) {
        // Rare: a handler asked for chunks; Beast frames them.
        auto [ec, n] = co_await http::async_write(stream, answer, use_tuple);
        co_return ec;
    }
    // The buffers below only point into this string and the answer's body, so both must stay alive
    // and unchanged until the co_await finishes.
    const std::string head = head_text(answer.base());
    std::array buffers{asio::buffer(head), asio::buffer(head_only ? std::string_view() : answer.body())};
    co_return co_await net::send_whole(stream, buffers);
}

}  // namespace ternivaldo::gateway
