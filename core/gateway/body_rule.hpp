// The refusals the server gives before a route's handler runs: transfer codings (400, 501),
// content type (415), body size (413), an unreadable body (400), a field too long to keep or one
// too many (431) and a body that stalls or comes too late (408). Syntax (400) and data (422)
// faults of a JSON body come from read_json_body in json_body.hpp.
#pragma once
#include "core/gateway/http_types.hpp"
#include "core/gateway/router.hpp"

#include <boost/beast/core/error.hpp>

#include <optional>
#include <string_view>

namespace ternivaldo::gateway {

// "application/json" or "application/<anything>+json", any case, parameters allowed.
bool is_json_content_type(std::string_view value);

// Transfer codings as HTTP/1.1 frames them: a request whose last coding is not `chunked`, or
// that applies it twice, has no length to trust (400); one that also applies a coding we do
// not decode gets 501. `framed_as_chunked`: the parser read the body as chunked. Either
// refusal closes the connection, so no byte of such a body is read as a request.
std::optional<Response> check_transfer_coding(const http::request_header<>& head, bool framed_as_chunked);

// An HTTP/1.0 request with a transfer coding: its framing cannot be trusted (RFC 9112 §6.1), so
// it is served and then closes its connection.
bool has_untrusted_framing(const http::request_header<>& head);

// Whether the connection may serve another request after this one.
template <class Body>
bool keeps_alive(const http::request<Body>& request) {
    return request.keep_alive() && !has_untrusted_framing(request);
}

// The 400 for a request with more than one Host field (RFC 9112 §3.2), which two readers could
// take for two different hosts; the connection closes after it.
std::optional<Response> check_host_fields(const http::request_header<>& head);

// The 415 refusal when the route's body rule does not admit the request's content type.
std::optional<Response> check_content_type(BodyRule rule, const http::request_header<>& head);

Response body_too_large();
Response body_unreadable();
Response fields_too_large();
Response body_timed_out();
// The refusal for a failed body read: 413, 431 for a trailer field, 408 for a stall, else 400.
Response body_read_refusal(const boost::beast::error_code& ec);

}  // namespace ternivaldo::gateway
