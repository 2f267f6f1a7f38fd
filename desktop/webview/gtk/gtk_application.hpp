// The WebKitGTK 4.1 backend. WebKit and GTK types stay inside this folder.
#pragma once
#include "desktop/webview/webview.hpp"

namespace ternivaldo::webview::gtk {

// Needs a display; fails with a message when GTK cannot start.
std::expected<std::unique_ptr<Application>, std::string> build_application(AppContext context,
                                                                          AppDefinition definition);

}  // namespace ternivaldo::webview::gtk
