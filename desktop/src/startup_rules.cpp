/*
 * Turns environment values into two start-up decisions: a request for the local stack, and whether
 * the window moves on to the gateway.
 */
#include "desktop/src/startup_rules.hpp"

#include <boost/url/parse.hpp>

namespace ternivaldo::desktop {

std::optional<StackRequest> stack_request(const EnvLookup& env) {
    if (env("TERNIVALDO_AUTO_START_STACK") != "1") return std::nullopt;
    auto root = env("TERNIVALDO_RUNTIME_ROOT");
    if (!root) return std::nullopt;
    return StackRequest{.root = std::move(*root), .web_mode = env("TERNIVALDO_WEB_MODE").value_or("start")};
}

void setup_main_window(webview::App& app, const std::string& gateway_url, const EnvLookup& env) {
    if (!env("TERNIVALDO_STATIC_WEB_DIR") || !app.has_window("main")) return;
    // An address that is not an absolute URI leaves the window on its configured page.
    if (!boost::urls::parse_absolute_uri(gateway_url)) return;
    (void)app.navigate("main", gateway_url);
}

}  // namespace ternivaldo::desktop
