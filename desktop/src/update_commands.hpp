// The four update commands of the shell, on its own HTTP client and the updater state it
// shares with the gateway. Only the app's own pages may call them.
#pragma once
#include "desktop/webview/webview.hpp"

namespace ternivaldo::desktop {

struct AppCoreState;

void check_for_update(webview::App& app, AppCoreState& state, webview::Invocation& call);
void get_update_status(webview::App& app, AppCoreState& state, webview::Invocation& call);
void download_update(webview::App& app, AppCoreState& state, webview::Invocation& call);
void install_update(webview::App& app, AppCoreState& state, webview::Invocation& call);

}  // namespace ternivaldo::desktop
