/*
 * Builds the application, runs its event loop and serves the embedded pages. build_application
 * starts GTK, sets up the web context and registers managed state; run then queues ready, which
 * creates the windows and calls the setup hook once the loop turns. Requests for the app's scheme
 * are answered by serve. Exit requests and signals meet in begin_exit, which delivers the exit
 * events and stops the loop, after which run ends the process.
 */
#include "desktop/webview/gtk/gtk_application.hpp"

#include "core/common/blocking_pool.hpp"
#include "core/common/hash.hpp"
#include "desktop/webview/gtk/gtk_app.hpp"
#include "desktop/webview/gtk/languages.hpp"
#include "desktop/webview/gtk/opener.hpp"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace ternivaldo::webview::gtk {
namespace {

// Copies eight random bytes into an integer; memcpy avoids any alignment demand on the buffer.
std::uint64_t fresh_nonce() {
    std::uint64_t n = 0;
    auto bytes = common::random_bytes(sizeof n);
    std::memcpy(&n, bytes.data(), sizeof n);
    return n;
}

}  // namespace

GtkApp::GtkApp(AppContext context, AppDefinition definition)
    : context_(std::move(context)), definition_(std::move(definition)) {}

// Defined here because the header only forward-declares BlockingPool, and destroying the
// unique_ptr needs the full type.
GtkApp::~GtkApp() = default;

std::expected<void, std::string> GtkApp::navigate(std::string_view label, std::string_view url) {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
    // The view's text need not end in a null byte, so it is copied into a string for the C call.
    webkit_web_view_load_uri(it->second->view, std::string(url).c_str());
    return {};
}

std::expected<void, std::string> GtkApp::open_url(std::string_view url) { return open_with_default_handler(url); }

std::expected<void, std::string> GtkApp::reveal_item(std::string_view path) { return reveal_in_file_manager(path); }

// May be called from several threads at once: call_once lets one of them build the pool while the
// others wait for it.
void GtkApp::run_async(std::function<void()> work) {
    // The framework posts only work a person waits for: no background threads.
    std::call_once(pool_once_, [this] { pool_ = std::make_unique<common::BlockingPool>(2, 0); });
    boost::asio::post(pool_->executor(), std::move(work));
}

void GtkApp::request_exit() {
    // begin_exit touches exiting_ without a lock and calls GTK, so it has to run on the main
    // thread.
    on_main_thread([this] { begin_exit(); });
}

void GtkApp::run(RunEventHandler on_event) {
    on_event_ = std::move(on_event);
    // An idle source runs once gtk_main is turning, so setup code can already request an exit:
    // gtk_main_quit needs a running loop.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->ready();
        return G_SOURCE_REMOVE;
    }, this, nullptr);
    catch_exit_signals();
    set_running_app(this);
    gtk_main();
    // Threads of the runtimes may still run; the process ends here without unwinding them.
    std::fflush(nullptr);
    // _exit skips destructors and atexit handlers, and with them the usual flush of stdio buffers;
    // hence the fflush just before. Cleanup that must happen belongs in the Exit event.
    _exit(0);
}

void GtkApp::setup_context() {
    web_context_ = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        web_context_, "ternivaldo",
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); }, this,
        nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    // Pages of the scheme count as a secure context, as https pages do, and the next line lets
    // them take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, "ternivaldo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ternivaldo");
    use_the_users_languages();
}

void GtkApp::begin_exit() {
    if (exiting_) return;
    // Set before the events go out: a handler that calls request_exit again, or a second signal,
    // returns at the check above, so each event is delivered once.
    exiting_ = true;
    emit(RunEvent::ExitRequested);
    emit(RunEvent::Exit);
    gtk_main_quit();
}

// WebKit takes the page language from LC_CTYPE alone, which reads as English whenever the
// user's locale is not installed; desktop programs follow the user's language list.
void GtkApp::use_the_users_languages() {
    std::vector<std::string> names;
    for (const char* const* n = g_get_language_names(); *n; ++n) names.emplace_back(*n);
    auto languages = web_languages(names);
    if (languages.empty()) return;
    // The list borrows its pointers from languages, which must stay unchanged until the call
    // below; the null entry marks the end of the array.
    std::vector<const char*> list;
    for (const auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web_context_, list.data());
}

void GtkApp::ready() {
    // The windows exist before the setup hook runs, so the hook can look them up and navigate
    // them; Ready follows when both are done.
    for (const auto& config : context_.config.windows) create_window(config);
    if (definition_.setup) definition_.setup(*this);
    emit(RunEvent::Ready);
}

void GtkApp::emit(RunEvent event) {
    if (on_event_) on_event_(*this, event);
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Each response gets its own nonce. A missing path is served as "/".
    auto r = serve_embedded(*context_.assets, context_.config.csp, path ? path : "/", fresh_nonce());
    auto size = static_cast<gssize>(r.body.size());
    // g_bytes_new copies the body, so the stream does not depend on r, which is gone when this
    // function returns while WebKit may still be reading.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, and the response one to the stream, so ours
    // can be dropped.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (r.content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy->c_str());
    soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

std::expected<std::unique_ptr<Application>, std::string> build_application(AppContext context,
                                                                          AppDefinition definition) {
    // Some GPU drivers leave the window blank with the DMA-BUF renderer.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // Taken out before definition is moved into the app, as the hooks are still needed below.
    auto manage = std::move(definition.manage);
    auto app = std::make_unique<GtkApp>(std::move(context), std::move(definition));
    app->setup_context();
    // State is registered before the caller can start run, so the setup hook and the commands find
    // it in place.
    for (auto& register_state : manage) register_state(app->app());
    return app;
}

}  // namespace ternivaldo::webview::gtk
