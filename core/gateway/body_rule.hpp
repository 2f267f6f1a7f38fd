// The refusals the server gives before a route's handler runs: content type (415), body size
// (413), an unreadable body (400), a field too long to keep (431) and a stalled body (408). Syntax (400) and data (422) faults of a JSON body come
// from read_json_body in json_body.hpp.
#pragma once
#include "core/gateway/http_types.hpp"
#include "core/gateway/router.hpp"

#include <boost/beast/core/error.hpp>

#include <optional>
#include <string_view>

namespace ternivaldo::gateway {

// "application/json" or "application/<anything>+json", any case, parameters allowed.
bool is_json_content_type(std::string_view value);

// The 415 refusal when the route's body rule does not admit the request's content type.
std::optional<Response> check_content_type(BodyRule rule, const http::request_header<>& head);

Response body_too_large();
Response body_unreadable();
Response fields_too_large();
Response body_timed_out();
// The refusal for a failed body read: 413, 431 for a trailer field, 408 for a stall, else 400.
Response body_read_refusal(const boost::beast::error_code& ec);

}  // namespace ternivaldo::gateway
