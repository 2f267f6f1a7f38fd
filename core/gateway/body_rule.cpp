/*
 * Decides from a parsed request head whether the request is refused before its handler runs, and
 * builds the answers for bodies that could not be read or decoded. The check functions return an
 * empty optional when the request may go on and a ready answer when it may not. Nothing here
 * writes to the connection or closes it; that is left to the caller.
 */
#include "core/gateway/body_rule.hpp"
#include "core/gateway/json_body.hpp"
#include "core/net/header_list.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace ternivaldo::gateway {

namespace {

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && boost::beast::iequals(text.substr(text.size() - suffix.size()), suffix);
}

Response bad_framing() {
    return plain_response(http::status::bad_request, "Transfer-Encoding must end in chunked, applied once");
}

}  // namespace

// Several Transfer-Encoding fields count as one list, so the counters run on across all of them.
// `gzip, chunked` ends with chunked = 1 and undecoded set, which gives 501; `chunked, gzip` and
// `chunked, chunked` give 400. A field holding only empty elements also gives 400, since no last
// coding was found.
std::optional<Response> check_transfer_coding(const http::request_header<>& head, bool framed_as_chunked) {
    auto [begin, end] = head.equal_range(http::field::transfer_encoding);
    if (begin == end) return std::nullopt;
    std::size_t chunked = 0;
    bool last_is_chunked = false;
    bool undecoded = false;
    for (auto it = begin; it != end; ++it) {
        for (const std::string_view element : net::list_elements(it->value())) {
            if (element.empty()) continue;  // a list may hold empty elements
            const auto semicolon = element.find(';');
            // Without a semicolon `find` returns npos, and substr then takes the whole element.
            const std::string_view name = net::trim_optional_white_space(element.substr(0, semicolon));
            last_is_chunked = boost::beast::iequals(name, "chunked");
            if (last_is_chunked) {
                // chunked takes no parameters; one that has them is not the framing we read.
                if (semicolon != std::string_view::npos) return bad_framing();
                ++chunked;
            } else {
                undecoded = true;
            }
        }
    }
    // Tested before `undecoded`, so a request with broken framing gets 400 even when it also names
    // a coding that is not decoded.
    if (!last_is_chunked || chunked != 1 || !framed_as_chunked) return bad_framing();
    if (undecoded)
        return plain_response(http::status::not_implemented, "Transfer coding not implemented");
    return std::nullopt;
}

bool has_untrusted_framing(const http::request_header<>& head) {
    // Beast holds HTTP/1.1 as 11 and HTTP/1.0 as 10.
    return head.version() < 11 && head.count(http::field::transfer_encoding) > 0;
}

std::optional<Response> check_host_fields(const http::request_header<>& head) {
    if (head.count(http::field::host) <= 1) return std::nullopt;
    return plain_response(http::status::bad_request, "A request must carry one Host header");
}

// `Application/vnd.api+JSON; charset=utf-8` is cut at the semicolon, then split into `Application`
// and `vnd.api+JSON`, and matches by its suffix. The size test asks for at least one character
// before `+json`, so `application/+json` is not admitted.
bool is_json_content_type(std::string_view value) {
    const std::string_view media = net::trim_optional_white_space(value.substr(0, value.find(';')));
    const auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = media.substr(0, slash);
    const std::string_view subtype = media.substr(slash + 1);
    if (!boost::beast::iequals(type, "application")) return false;
    return boost::beast::iequals(subtype, "json") || (subtype.size() > 5 && ends_with_ci(subtype, "+json"));
}

// With `none` the header is not looked at. `optional_json` forgives a missing Content-Type only:
// one that is present must still name JSON, whether or not a body follows.
std::optional<Response> check_content_type(BodyRule rule, const http::request_header<>& head) {
    if (rule == BodyRule::none) return std::nullopt;
    const auto it = head.find(http::field::content_type);
    if (it == head.end()) {
        if (rule == BodyRule::optional_json) return std::nullopt;
        return plain_response(http::status::unsupported_media_type,
                              "Expected request with `Content-Type: application/json`");
    }
    if (is_json_content_type(it->value())) return std::nullopt;
    return plain_response(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

Response body_too_large() { return plain_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"); }

Response body_unreadable() { return plain_response(http::status::bad_request, "Failed to buffer the request body"); }

Response fields_too_large() {
    return plain_response(http::status::request_header_fields_too_large, "Request header fields too large");
}

Response body_timed_out() {
    return plain_response(http::status::request_timeout, "Timed out waiting for the request body");
}

// header_limit is what BoundedRequestParser reports for a trailer field that is too long or one
// too many, and timeout is what read_body_bounded reports for a stall or a missed deadline. Any
// other error, such as a connection that ends in mid-body, becomes the general 400.
Response body_read_refusal(const boost::beast::error_code& ec) {
    if (ec == http::error::body_limit) return body_too_large();
    if (ec == http::error::header_limit) return fields_too_large();
    if (ec == boost::beast::error::timeout) return body_timed_out();
    return body_unreadable();
}

// Text that is not JSON gets 400, while JSON that does not fit the expected type gets 422. The
// error's own text goes to the client in both cases, so it must hold nothing the client may not
// see.
Response json_body_refusal(const common::JsonError& error) {
    if (error.is_syntax())
        return plain_response(http::status::bad_request, "Failed to parse the request body as JSON: " + error.text());
    return plain_response(http::status::unprocessable_entity,
                          "Failed to deserialize the JSON body into the target type: " + error.text());
}

}  // namespace ternivaldo::gateway
