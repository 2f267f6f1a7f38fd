// The WebKitGTK 4.1 backend. WebKit and GTK types stay inside this folder.
#pragma once
#include "desktop/webview/webview.hpp"

namespace ternivaldo::webview::gtk {

// Routes SIGTERM, SIGINT and SIGHUP to the exit events of the application that runs, or of the
// one that will run: a signal caught before the event loop waits for it. Needs no display;
// call it before anything that must be ended at exit is started.
void catch_exit_signals();

// Needs a display; fails with a message when GTK cannot start.
std::expected<std::unique_ptr<Application>, std::string> build_application(AppContext context,
                                                                          AppDefinition definition);

}  // namespace ternivaldo::webview::gtk
