// The request parser of every read the server makes, head and body alike. Beast keeps a field's
// name and value lengths in 16 bits and throws from deep inside a read when one is longer, where
// no handler can catch it; this parser ends the read with http::error::header_limit instead, for
// the head and for a chunked body's trailer, which Beast parses while it reads the body. It ends
// the read the same way once a request has more fields than kFieldCountLimit, head and trailer
// together: a byte bound alone lets a head of tiny fields cost a stored field, a copy and a list
// entry for every four bytes.
//
//   BoundedRequestParser<http::empty_body> head;          // read the head with it
//   BoundedRequestParser<http::string_body> body(std::move(head));
#pragma once
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>

namespace ternivaldo::gateway {

// The longest field name or value Beast can store: its 16-bit offsets leave room for ": " or CRLF.
inline constexpr std::size_t kFieldLimit = 65533;

constexpr bool fits_in_field(std::size_t length) { return length <= kFieldLimit; }

// The most fields a request head (with its trailer) or an upstream's answer head may carry. No
// browser comes near it; a head beyond it is refused before any of it is copied.
inline constexpr std::size_t kFieldCountLimit = 500;

template <class Body>
class BoundedRequestParser : public boost::beast::http::request_parser<Body> {
public:
    BoundedRequestParser() = default;

    // Takes over a head read by a parser of another body type, as Beast's own conversion does.
    template <class Other>
    explicit BoundedRequestParser(BoundedRequestParser<Other>&& other)
        : boost::beast::http::request_parser<Body>(static_cast<boost::beast::http::request_parser<Other>&&>(other)),
          fields_(other.fields_) {}

private:
    template <class Other>
    friend class BoundedRequestParser;

    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        if (!fits_in_field(name_string.size()) || !fits_in_field(value.size()) || ++fields_ > kFieldCountLimit) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(name, name_string, value);
    }

    std::size_t fields_ = 0;
};

}  // namespace ternivaldo::gateway
