#include "desktop/webview/gtk/gtk_app.hpp"
#include "desktop/webview/gtk/gtk_application.hpp"

#include <csignal>
#include <glib-unix.h>

namespace ternivaldo::webview::gtk {
namespace {

// The application whose event loop runs; exit signals caught before it existed wait for it.
GtkApp* running_app = nullptr;

gboolean on_exit_signal(gpointer) {
    // Sources of the default context are dispatched only inside the event loop.
    if (running_app) running_app->begin_exit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void set_running_app(GtkApp* app) { running_app = app; }

void catch_exit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_exit_signal, nullptr);
    });
}

}  // namespace ternivaldo::webview::gtk
