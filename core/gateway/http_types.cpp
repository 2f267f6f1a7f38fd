/*
 * Builds finished answers: JSON values are first written as text, and the text then goes through
 * with_body, which sets type, body and length.
 */
#include "core/gateway/http_types.hpp"

#include "core/common/json_writer.hpp"

namespace ternivaldo::gateway {

namespace {

// 11 is Beast's number for HTTP/1.1. prepare_payload derives Content-Length from the body, so it
// must follow the body's assignment; a caller that changes the body later must call it again.
Response with_body(http::status status, std::string body, std::string_view content_type) {
    Response res{status, 11};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

}  // namespace

Response json_response(http::status status, const nlohmann::json& body) {
    return json_text_response(status, common::to_json_text(body));
}

Response json_response(http::status status, const nlohmann::ordered_json& body) {
    return json_text_response(status, common::to_json_text(body));
}

Response json_text_response(http::status status, std::string text) {
    return with_body(status, std::move(text), "application/json");
}

// The ordered type keeps "error" ahead of "ok" in the text, in the order of assignment.
Response route_error(http::status status, std::string_view message) {
    nlohmann::ordered_json body;
    body["error"] = message;
    body["ok"] = false;
    return json_response(status, body);
}

Response plain_response(http::status status, std::string text) {
    return with_body(status, std::move(text), "text/plain; charset=utf-8");
}

}  // namespace ternivaldo::gateway
