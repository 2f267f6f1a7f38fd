// The shell's commands as pages see them: a table of names, each run inline or on the
// framework's worker pool, answered with JSON or rejected with a JSON string.
#pragma once
#include "desktop/webview/webview.hpp"

#include <functional>
#include <span>

namespace ternivaldo::desktop {

struct AppCoreState;

struct ShellCommand {
    std::string_view name;
    // Runs with the call's arguments; answers the call itself.
    std::function<void(webview::App&, AppCoreState&, webview::Invocation&)> run;
    bool async = false;
    // Only the app's own pages (embedded, or served by the gateway) may call it.
    bool app_pages_only = false;
};

std::span<const ShellCommand> shell_command_table();

// The framework's command handler: false for a name outside `table`.
bool dispatch_with(std::span<const ShellCommand> table, webview::App& app, AppCoreState& state,
                   const std::shared_ptr<webview::Invocation>& call);
bool dispatch_shell_command(webview::App& app, const std::shared_ptr<webview::Invocation>& call);

// A main-frame page on the custom scheme or under `gateway_url`.
bool is_app_page(const webview::Invocation& call, std::string_view gateway_url);

nlohmann::ordered_json desktop_info(std::string_view gateway_url);
// `url` when it leads to https or to the loopback address, else the gateway.
std::string browser_target(const std::optional<std::string>& url, std::string_view gateway_url);

}  // namespace ternivaldo::desktop
