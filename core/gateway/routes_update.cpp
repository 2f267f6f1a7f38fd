#include "core/gateway/routes_update.hpp"

#include "core/common/blocking_pool.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"
#include "core/updater/check.hpp"
#include "core/updater/download.hpp"
#include "core/updater/hotfix.hpp"
#include "core/updater/install.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ternivaldo::gateway {

namespace asio = boost::asio;

asio::awaitable<Response> handle_update_check(GatewayState& state, Request) {
    auto result = co_await updater::run_update_check(state.service_client, state.config.update_manifest_url,
                                                     state.config.version, state.updater,
                                                     updater::kManifestCheckTimeout, state.blocking.get());
    co_return json_text_response(http::status::ok, updater::update_check_json(result));
}

asio::awaitable<Response> handle_update_status(GatewayState& state, Request) {
    co_return json_response(http::status::ok, updater::download_state_json(updater::download_state_snapshot(*state.updater)));
}

asio::awaitable<Response> handle_update_download(GatewayState& state, Request req) {
    auto body = read_json_body(req, updater::kDownloadUpdateRequest);
    if (!body) co_return std::move(body.error());
    // The download outlives this request, on the core io_context: its megabytes never share a
    // loop with other connections' answers.
    auto started = updater::start_update_download(state.updater, state.service_client, std::move(*body),
                                                  asio::make_strand(state.core_executor));
    if (!started) co_return route_error(http::status::bad_request, started.error());
    co_return json_response(http::status::ok, updater::download_state_json(*started));
}

asio::awaitable<Response> handle_update_install(GatewayState& state, Request req) {
    updater::InstallUpdateRequest request;
    // Without a Content-Type the call is the plain "install what was downloaded".
    if (req.find(http::field::content_type) != req.end()) {
        auto body = read_json_body(req, updater::kInstallUpdateRequest);
        if (!body) co_return std::move(body.error());
        request = std::move(*body);
    }
    // Hashes the installer and writes the script.
    auto install = [updater = state.updater, request = std::move(request)] {
        return updater::install_downloaded_update(*updater, request);
    };
    auto result = co_await common::run_blocking(*state.blocking, std::move(install), common::Urgency::background);
    if (!result) co_return route_error(http::status::bad_request, result.error());
    co_return json_response(http::status::ok, updater::install_result_json(*result));
}

asio::awaitable<Response> handle_web_hotfix_status(GatewayState& state, Request) {
    // Reads the installed bundle's marker from disk.
    auto read = [updater = state.updater, version = state.config.version] {
        return updater::web_hotfix_status(*updater, version);
    };
    auto status = co_await common::run_blocking(*state.blocking, std::move(read));
    co_return json_response(http::status::ok, updater::hotfix_status_json(status));
}

asio::awaitable<Response> handle_web_hotfix_apply(GatewayState& state, Request) {
    const updater::HotfixBounds bounds;  // named: see the compiler note on co_await temporaries
    // Downloaded on the core io_context, like an update: the bundle's hundreds of megabytes
    // would hold up the other connections on this request's loop.
    // The static folder may be web-dist: it is looked at again before the old bundle goes.
    auto swapped = [folder = state.static_folder] { folder->recheck(); };
    auto apply = updater::apply_web_hotfix(state.service_client, state.config.update_manifest_url, state.config.version,
                                           state.updater->hotfix_base_dir, bounds, state.blocking, std::move(swapped));
    auto core = asio::make_strand(state.core_executor);  // named: see the compiler note on co_await temporaries
    auto result = co_await asio::co_spawn(core, std::move(apply), asio::use_awaitable);
    updater::record_web_hotfix_outcome(*state.updater, result);
    co_return json_response(http::status::ok, updater::hotfix_apply_json(result));
}

}  // namespace ternivaldo::gateway
