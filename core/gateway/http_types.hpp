// The request and answer types every gateway handler sees, and the small answer builders
// that route families share.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ternivaldo::gateway {

namespace http = boost::beast::http;

// A request whose body (at most the route's limit) has been read into memory.
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A compact JSON answer with the content type "application/json". `json` keeps its keys in
// ascending order; `ordered_json` keeps a record's declared order.
Response json_response(http::status status, const nlohmann::json& body);
Response json_response(http::status status, const nlohmann::ordered_json& body);
// An answer whose JSON text is already written.
Response json_text_response(http::status status, std::string text);
// {"error": text, "ok": false}: the failure answer of the gateway's own routes.
Response route_error(http::status status, std::string_view message);
// The framework's plain-text refusals (405, 413, 415, 400, 422 ...).
Response plain_response(http::status status, std::string text);

}  // namespace ternivaldo::gateway
