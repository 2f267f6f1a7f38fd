/*
 * Answers the calls that pages make to the shell. dispatch_shell_command hands the command table
 * and the shared state to dispatch_with, which finds the entry by name, checks the page where the
 * entry asks for it, and runs the command inline or on the worker pool. The commands answer the
 * call themselves; the two defined here build their answers from the gateway URL in the state.
 */
#include "desktop/src/shell_commands.hpp"

#include "core/common/constants.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/command_args.hpp"
#include "desktop/src/update_commands.hpp"

namespace ternivaldo::desktop {
namespace {

// Not the gateway's engine id: this names the shell around it.
constexpr std::string_view kShellEngine = "ternivaldo-desktop-webkitgtk+ternivaldo-core";

std::string to_json(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 becomes the replacement character; under the default handler dump would throw
    // and the call would go unanswered.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void get_desktop_info(webview::App&, AppCoreState& state, webview::Invocation& call) {
    call.resolve(to_json(desktop_info(state.gateway_url)));
}

void open_in_browser(webview::App& app, AppCoreState& state, webview::Invocation& call) {
    auto url = optional_string_arg(call.args(), call.command(), "url");
    if (!url) return call.reject(url.error());
    auto target = browser_target(*url, state.gateway_url);
    if (auto opened = app.open_url(target); !opened) return call.reject("failed to open browser: " + opened.error());
    call.resolve(to_json(target));
}

// An async entry blocks its thread until its network work has ended, so running it inline would
// hold up the thread that dispatches calls.
const ShellCommand kCommands[] = {
    {.name = "get_desktop_info", .run = get_desktop_info, .async = false, .app_pages_only = false},
    {.name = "open_in_browser", .run = open_in_browser, .async = false, .app_pages_only = false},
    {.name = "check_for_update", .run = check_for_update, .async = true, .app_pages_only = true},
    {.name = "get_update_status", .run = get_update_status, .async = false, .app_pages_only = true},
    {.name = "download_update", .run = download_update, .async = true, .app_pages_only = true},
    {.name = "install_update", .run = install_update, .async = false, .app_pages_only = true},
};

}  // namespace

std::span<const ShellCommand> shell_command_table() { return kCommands; }

nlohmann::ordered_json desktop_info(std::string_view gateway_url) {
    return {
        {"version", kAppVersion},
        {"engine", kShellEngine},
        {"gateway_url", gateway_url},
        {"runtime_execute_url", std::string(gateway_url) + "/v1/runtime/execute"},
        {"supports_desktop", true},
        {"supports_browser", true},
        {"supports_websocket_proxy", true},
        {"supports_unified_runtime", true},
    };
}

std::string browser_target(const std::optional<std::string>& url, std::string_view gateway_url) {
    // A plain prefix test, as the boot page expects: any port of 127.0.0.1, and https anywhere.
    if (url && (url->starts_with("https://") || url->starts_with("http://127.0.0.1"))) return *url;
    // A missing or refused url is not an error: the gateway's own page opens instead.
    return std::string(gateway_url);
}

bool is_app_page(const webview::Invocation& call, std::string_view gateway_url) {
    if (call.own_content()) return true;
    const auto& page = call.page_url();
    return call.main_frame() && !gateway_url.empty() &&
           (page == gateway_url || page.starts_with(std::string(gateway_url) + "/"));
}

bool dispatch_with(std::span<const ShellCommand> table, webview::App& app, AppCoreState& state,
                   const std::shared_ptr<webview::Invocation>& call) {
    auto it = std::ranges::find(table, call->command(), &ShellCommand::name);
    if (it == table.end()) return false;
    if (it->app_pages_only && !is_app_page(*call, state.gateway_url)) {
        call->reject("command not allowed for this page");
        // Still true: the name is known and the call has been answered.
        return true;
    }
    if (it->async) {
        // The job may outlive this function, so it shares ownership of the call; app and state are
        // plain references and must outlast it.
        app.run_async([&app, &state, call, run = it->run] { run(app, state, *call); });
    } else {
        it->run(app, state, *call);
    }
    return true;
}

bool dispatch_shell_command(webview::App& app, const std::shared_ptr<webview::Invocation>& call) {
    return dispatch_with(shell_command_table(), app, app.state<AppCoreState>(), call);
}

}  // namespace ternivaldo::desktop
