// The WebKitGTK application and its windows, shared by the files of this folder that each
// handle one job of it: gtk_application.cpp (start, event loop, exit, the scheme, the pool),
// app_window.cpp (a window, its keys and new windows), file_drop.cpp, bridge.cpp (commands
// from the page), framework_commands.cpp and exit_signals.cpp.
#pragma once
#include "desktop/webview/webview.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ternivaldo::common {
class BlockingPool;
}

namespace ternivaldo::webview::gtk {

class GtkApp;

// Runs `fn` on the GTK main thread (at once when already there).
void on_main_thread(std::function<void()> fn);

struct Window {
    GtkApp* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // A drop asked for its data and waits for it.
    bool drop_pending = false;
    int drop_x = 0, drop_y = 0;
};

class GtkApp final : public App, public Application {
public:
    GtkApp(AppContext context, AppDefinition definition);
    ~GtkApp() override;

    App& app() override { return *this; }
    bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }
    std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override;
    std::expected<void, std::string> open_url(std::string_view url) override;
    std::expected<void, std::string> reveal_item(std::string_view path) override;
    void run_async(std::function<void()> work) override;
    void request_exit() override;
    [[noreturn]] void run(RunEventHandler on_event) override;

    void setup_context();
    // Exit requested, then exit; the loop ends after both have been delivered.
    void begin_exit();

private:
    void use_the_users_languages();
    void ready();
    void emit(RunEvent event);
    void serve(WebKitURISchemeRequest* request);

    // app_window.cpp
    void create_window(const WindowConfig& config);
    gboolean on_key(Window& window, GdkEventKey* key);
    GtkWidget* on_new_window(Window& window, WebKitNavigationAction* action);
    void on_window_closing(Window& window);

    // file_drop.cpp
    void take_file_drops(Window& w);
    void emit_drop(Window& window, const std::vector<std::string>& paths);

    // bridge.cpp
    void on_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);

    // framework_commands.cpp
    void framework_command(Invocation& call);

    AppContext context_;
    AppDefinition definition_;
    RunEventHandler on_event_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::once_flag pool_once_;
    std::unique_ptr<common::BlockingPool> pool_;
    bool exiting_ = false;
};

// exit_signals.cpp: the application whose event loop runs, for the exit signals.
void set_running_app(GtkApp* app);

}  // namespace ternivaldo::webview::gtk
