#include "desktop/src/startup.hpp"

#include "desktop/appconfig/app_context.hpp"
#include "desktop/appconfig/embedded_assets.hpp"
#include "desktop/webview/gtk/gtk_application.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ternivaldo::desktop {

void run() {
    auto app = webview::gtk::build_application(appconfig::create_app_context(appconfig::embedded_assets()), {});
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
        std::exit(101);
    }
    (*app)->run([](webview::App&, webview::RunEvent) {});
    std::unreachable();
}

}  // namespace ternivaldo::desktop
