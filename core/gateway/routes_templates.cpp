/*
 * Answers the canvas template listing: the token and query are taken from the request, the listing
 * runs on the blocking pool, and its list or error becomes the JSON answer.
 */
#include "core/gateway/routes_templates.hpp"

#include "core/gateway/form_query.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/request_paths.hpp"
#include "core/templates/listing.hpp"

namespace ternivaldo::gateway {

boost::asio::awaitable<Response> handle_canvas_templates(GatewayState& state, Request req) {
    const auto token = bearer_token(header_text(req, "authorization"));
    const auto query = decode_form_query(target_query(req.target()));
    auto list = [store = state.templates, token, query] {
        return templates::list_canvas_templates(*store, token, query);
    };
    auto listed = co_await common::run_blocking(*state.blocking, std::move(list));
    if (!listed) {
        // The listing's error chooses the status as well as the body, so a new error kind needs a
        // valid HTTP code.
        co_return json_response(static_cast<http::status>(listed.error().http_status()),
                                templates::template_listing_error_json(listed.error()));
    }
    co_return json_response(http::status::ok, templates::template_list_json(*listed));
}

}  // namespace ternivaldo::gateway
