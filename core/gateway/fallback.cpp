#include "core/gateway/fallback.hpp"

#include <algorithm>
#include <memory>

#include "core/gateway/fallback_exchange.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/request_paths.hpp"
#include "core/gateway/reverse_proxy.hpp"
#include "core/gateway/static_files.hpp"
#include "core/gateway/streamed_answer.hpp"
#include "core/gateway/ws_proxy.hpp"

namespace ternivaldo::gateway {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> send_static(FallbackExchange& ex, StaticAnswer answer) {
    StreamedAnswer out(ex, static_cast<unsigned>(answer.status), std::move(answer.headers), !answer.send_body);
    if (!answer.send_body) {
        co_await out.finish();
        co_return;
    }
    boost::beast::error_code ec;
    // A failed seek sets ec, which skips the loop and leaves `left` above zero, so the answer is
    // abandoned below.
    if (answer.offset > 0) answer.file.seek(answer.offset, ec);
    // Sized to the slice and left uninitialised: the read fills it.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(answer.length, kStaticChunkSize));
    const auto chunk = std::make_unique_for_overwrite<char[]>(size);
    auto left = answer.length;
    while (!ec && left > 0) {
        // Allowed on a connection loop, as static serving's open is: a small static chunk, which
        // the page cache holds; no blocking check.
        const auto n = answer.file.read(chunk.get(), std::min<std::uint64_t>(left, size), ec);
        // Zero bytes with some still owed means the file ended before the promised length;
        // stopping here avoids looping forever.
        if (ec || n == 0) break;
        left -= n;
        // `left` is already reduced, so the flag is true exactly for the final chunk. A false
        // result ends the sending at once, without the abandon below.
        if (!co_await out.write({chunk.get(), n}, left == 0)) co_return;
    }
    // The file shrank or failed while being sent: the head is out, so only a cut can tell.
    if (left > 0) out.abandon();
}

}  // namespace

asio::awaitable<void> handle_fallback(GatewayState& state, FallbackExchange& ex) {
    const auto& request = ex.request();
    const auto& config = state.config;
    const auto target = request.target();
    const auto path = request_path(target);

    if (is_websocket_upgrade(request)) {
        // The static folder never serves websockets.
        const auto& upstream = is_api_websocket_path(path) || !config.web_upstream
                                   ? config.api_upstream
                                   : *config.web_upstream;
        WebsocketHandOver hand_over{upstream,       path_and_query(target), forwarded_ws_headers(request),
                                    state.blocking, ex.stop_notice(),       ex.ws_closing_bound()};
        auto stream = ex.take_stream();
        co_await serve_websocket(stream.release_socket(), http::request<http::empty_body>(request),
                                 std::move(hand_over));
        co_return;
    }
    if (is_api_path(path)) {
        co_return co_await proxy_to_upstream(ex, state.proxy_client, *state.blocking, config.api_upstream,
                                             state.api_road ? &*state.api_road : nullptr);
    }
    // A folder made or removed while running counts within the static folder's recheck.
    co_await state.static_folder->recheck_when_due(*state.blocking);
    if (const auto* folder = state.static_folder->current()) {
        // By its path, as routing reads it: an absolute-form target names the same file.
        const std::string relative_target = path_and_query(target);
        auto answer = answer_static(*folder, {request.method(), relative_target, request});
        co_return co_await send_static(ex, std::move(answer));
    }
    if (config.web_upstream) {
        co_return co_await proxy_to_upstream(ex, state.proxy_client, *state.blocking, *config.web_upstream,
                                             state.web_road ? &*state.web_road : nullptr);
    }
    co_await ex.send(web_upstream_not_configured());
}

}  // namespace ternivaldo::gateway
