/*
 * Runs the desktop application on the GTK main loop. build_application starts GTK and registers
 * the app's URI scheme; run then queues the creation of the windows and enters the loop. From
 * there page loads arrive in serve and script commands in on_message, whose answers hop back to
 * the main thread. The window map and the exit flag have no lock and are meant for that thread.
 * Signals, exit requests and the closing of the last window all meet in begin_exit, which stops
 * the loop before the process ends.
 */
#include "desktop/webview/gtk/gtk_application.hpp"

#include "core/common/blocking_pool.hpp"
#include "core/common/constants.hpp"
#include "core/common/hash.hpp"
#include "core/common/json_reader.hpp"
#include "desktop/webview/gtk/browser_keys.hpp"
#include "desktop/webview/gtk/languages.hpp"
#include "desktop/webview/gtk/opener.hpp"
#include "desktop/webview/page_scripts.hpp"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace ternivaldo::webview::gtk {
namespace {

// Runs `fn` on the GTK main thread (at once when already there).
void on_main_thread(std::function<void()> fn) {
    // GLib carries only a plain pointer, so the function moves to the heap. The destroy callback
    // deletes it after the run, whether it ran at once or was queued.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // A true result would make GLib call the function again; each request is meant to run
            // once.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::uint64_t fresh_nonce() {
    // memcpy takes the eight random bytes as they are, without reading the buffer through a
    // pointer of another type. serve draws a new value for each response.
    std::uint64_t n = 0;
    auto bytes = common::random_bytes(sizeof n);
    std::memcpy(&n, bytes.data(), sizeof n);
    return n;
}

class GtkApp;

// The application whose event loop runs; exit signals caught before it existed wait for it.
GtkApp* running_app = nullptr;

gboolean on_exit_signal(gpointer);

// Pages that get the page scripts and the bridge: the app's own content, loopback pages (the
// gateway) and the product's cloud workspaces, whose pages may ask for the desktop's facts and
// open links. A file dropped or opened elsewhere, or any other host, never sees them.
const std::string kBridgePagePatterns[] = {"ternivaldo://localhost/*", "http://127.0.0.1/*",
                                           std::string(kCloudOriginCn) + "/*", std::string(kCloudOriginUs) + "/*"};
// These pointers borrow from kBridgePagePatterns, which must stay above: objects in one source
// file are initialized from top to bottom. The closing null ends the list for WebKit. A new
// pattern needs an entry in both arrays.
const char* const kBridgePages[] = {kBridgePagePatterns[0].c_str(), kBridgePagePatterns[1].c_str(),
                                    kBridgePagePatterns[2].c_str(), kBridgePagePatterns[3].c_str(), nullptr};

bool is_web_address(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

// Signal handlers hold a raw pointer to this record, so it lives behind a unique_ptr, its address
// must not change, and it has to outlive the widgets that can still call those handlers.
struct Window {
    GtkApp* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // A drop asked for its data and waits for it.
    bool drop_pending = false;
    // Stored when the drop happens and read once its data has arrived; measured from the corner of
    // the view, not of the screen.
    int drop_x = 0, drop_y = 0;
};

// One object serves both as the Application that is built and run and as the App that commands and
// handlers receive. The web context and the idle callback keep its raw address, so it must stay
// alive and in place while the loop runs.
class GtkApp final : public App, public Application {
public:
    GtkApp(AppContext context, AppDefinition definition)
        : context_(std::move(context)), definition_(std::move(definition)) {}

    App& app() override { return *this; }

    bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }

    // The address goes to WebKit as given, without the completion that page_address does for
    // configured windows. Success means only that the load was started; a page that fails later is
    // not reported here.
    std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override {
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
        webkit_web_view_load_uri(it->second->view, std::string(url).c_str());
        return {};
    }

    std::expected<void, std::string> open_url(std::string_view url) override { return open_with_default_handler(url); }

    std::expected<void, std::string> reveal_item(std::string_view path) override { return reveal_in_file_manager(path); }

    // The pool is made on first use, and call_once covers several threads arriving together. Work
    // runs away from the GTK thread, so anything in it that touches a window has to go back
    // through on_main_thread.
    void run_async(std::function<void()> work) override {
        std::call_once(pool_once_, [this] { pool_ = std::make_unique<common::BlockingPool>(2); });
        boost::asio::post(pool_->executor(), std::move(work));
    }

    // begin_exit reads and sets exiting_ without a lock and stops the GTK loop, so the request is
    // handed to the main thread.
    void request_exit() override {
        on_main_thread([this] { begin_exit(); });
    }

    [[noreturn]] void run(RunEventHandler on_event) override {
        // Stored before anything can emit an event, since both the queued ready call and an early
        // signal lead to this handler.
        on_event_ = std::move(on_event);
        // Windows and setup wait until the loop runs, so an exit requested during setup has a loop
        // to quit. The high priority puts this ahead of the signal sources, which have default
        // priority: a signal caught early is handled after Ready.
        g_idle_add_full(G_PRIORITY_HIGH, [](gpointer self) -> gboolean {
            static_cast<GtkApp*>(self)->ready();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
        // Does nothing when the signals were already routed earlier; otherwise this is the last
        // chance before the loop.
        catch_exit_signals();
        // Must be set before the loop starts: on_exit_signal reads it there and would drop a
        // waiting signal if it were still null.
        running_app = this;
        gtk_main();
        // Threads of the runtimes may still run; the process ends here without unwinding them.
        std::fflush(nullptr);
        // _exit runs no destructors or atexit handlers and does not flush stdio, which is why the
        // flush comes first. Cleanup that matters has to happen in the ExitRequested or Exit
        // handlers.
        _exit(0);
    }

    // Has to run before the first create_window, which hands web_context_ to its view and may at
    // once load an address of the scheme registered here.
    void setup_context() {
        web_context_ = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(
            web_context_, "ternivaldo",
            [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); },
            this, nullptr);
        auto* security = webkit_web_context_get_security_manager(web_context_);
        // As a secure scheme its pages count like https ones and are not treated as mixed content;
        // CORS enabled, it can also be the target of CORS requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, "ternivaldo");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ternivaldo");
        use_the_users_languages();
    }

    // Exit requested, then exit; the loop ends after both have been delivered.
    void begin_exit() {
        // The flag is set before the events go out because a handler may call request_exit, which
        // on this thread comes straight back here. The second entry returns, so each event is
        // delivered once.
        if (exiting_) return;
        exiting_ = true;
        emit(RunEvent::ExitRequested);
        emit(RunEvent::Exit);
        gtk_main_quit();
    }

private:
    // WebKit takes the page language from LC_CTYPE alone, which reads as English whenever the
    // user's locale is not installed; desktop programs follow the user's language list.
    void use_the_users_languages() {
        std::vector<std::string> names;
        for (const char* const* n = g_get_language_names(); *n; ++n) names.emplace_back(*n);
        auto languages = web_languages(names);
        // With no usable language WebKit keeps its own choice instead of receiving an empty list.
        if (languages.empty()) return;
        // The list borrows its text from languages, which must stay unchanged until WebKit has
        // been called; the null marks the end.
        std::vector<const char*> list;
        for (const auto& l : languages) list.push_back(l.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(web_context_, list.data());
    }

    // The order is a promise to callers: setup can already find and navigate the configured
    // windows, and Ready is emitted after setup has returned.
    void ready() {
        for (const auto& config : context_.config.windows) create_window(config);
        if (definition_.setup) definition_.setup(*this);
        emit(RunEvent::Ready);
    }

    void emit(RunEvent event) {
        if (on_event_) on_event_(*this, event);
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A request without a path is served as "/". The nonce is drawn per request, so the policy
        // header and the page body of one response share a value that the next response does not.
        auto r = serve_embedded(*context_.assets, context_.config.csp, path ? path : "/", fresh_nonce());
        auto size = static_cast<gssize>(r.body.size());
        // g_bytes_new copies the body, so WebKit can go on reading the stream after r is gone.
        // Stream and response each take their own reference, which is why the local ones are
        // dropped right after being handed on.
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (r.content_security_policy)
            soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy->c_str());
        soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
        // The response takes ownership of the headers, so they are not released here.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Full addresses stay as they are; others are placed under the app's origin with exactly one
    // slash. "index.html", "/index.html" and "//index.html" all become kAppOrigin followed by
    // "/index.html".
    static std::string page_address(std::string_view url) {
        if (url.find("://") != std::string_view::npos) return std::string(url);
        while (url.starts_with('/')) url.remove_prefix(1);
        return std::string(kAppOrigin) + "/" + std::string(url);
    }

    // Scripts, message handler and view signals are set up before the load starts, so the first
    // page already has them. The finished record enters windows_ at the end.
    void create_window(const WindowConfig& config) {
        auto w = std::make_unique<Window>();
        w->owner = this;
        w->label = config.label;
        w->content = webkit_user_content_manager_new();
        // These scripts run in the page's own world, before its own scripts and in the top frame
        // only. The content manager keeps its own reference to each.
        for (const auto& script : context_.init_scripts) {
            auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgePages,
                                                       nullptr);
            webkit_user_content_manager_add_script(w->content, user_script);
            webkit_user_script_unref(user_script);
        }
        // The bridge gets a separate script world: it shares the document with the page but not
        // its global variables. The message handler below is registered under the same world name,
        // so the page's own scripts do not see it.
        auto* bridge = webkit_user_script_new_for_world(bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                        std::string(kBridgeWorldName).c_str(), kBridgePages, nullptr);
        webkit_user_content_manager_add_script(w->content, bridge);
        webkit_user_script_unref(bridge);
        // The signal detail limits the callback to this one handler name. It is connected before
        // the handler is registered, so no message can arrive without a receiver.
        std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
        g_signal_connect(w->content, signal.c_str(), G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                                                    WebKitScriptMessageReply* reply, gpointer data) {
                             static_cast<Window*>(data)->owner->on_message(*static_cast<Window*>(data), value, reply);
                             // TRUE tells WebKit that the message is taken and that the reply may
                             // follow later.
                             return TRUE;
                         }),
                         w.get());
        webkit_user_content_manager_register_script_message_handler_with_reply(
            w->content, std::string(kBridgeHandlerName).c_str(), std::string(kBridgeWorldName).c_str());

        // Both properties can only be set at construction, hence g_object_new.
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                               "user-content-manager", w->content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, config.devtools);
        g_signal_connect(w->view, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) {
                             return static_cast<Window*>(data)->owner->on_key(*static_cast<Window*>(data), key);
                         }),
                         w.get());
        g_signal_connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
                             return static_cast<Window*>(data)->owner->on_new_window(*static_cast<Window*>(data), action);
                         }),
                         w.get());
        if (config.file_drop) take_file_drops(*w);

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, config.title.c_str());
        gtk_window_set_default_size(win, config.width, config.height);
        // A side without a minimum becomes 0 and is left unrestricted: a min_width of 800 alone
        // gives 800 by 0.
        if (config.min_width || config.min_height) {
            GdkGeometry hints{};
            hints.min_width = config.min_width.value_or(0);
            hints.min_height = config.min_height.value_or(0);
            gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(win, config.resizable);
        gtk_window_set_decorated(win, config.decorations);
        gtk_window_set_keep_above(win, config.always_on_top);
        gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
        if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        if (const auto& icon = context_.default_window_icon; icon && icon->width > 0 && icon->height > 0) {
            // The pixbuf borrows the icon's bytes without copying them, and context_ keeps them
            // alive. The layout must be the one load_icon produces, four bytes per pixel and no
            // padding: a 32 pixel wide icon has rows of 128 bytes.
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                         icon->height, icon->width * 4, nullptr, nullptr);
            gtk_window_set_icon(win, pixbuf);
            g_object_unref(pixbuf);
        }
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        // TRUE stops GTK from destroying the window by itself; on_window_closing decides whether
        // it goes or the application exits.
        g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                             auto* window = static_cast<Window*>(data);
                             window->owner->on_window_closing(*window);
                             return TRUE;
                         }),
                         w.get());
        webkit_web_view_load_uri(w->view, page_address(config.url).c_str());
        // Both states are requested before the window is shown, so it need not appear at its
        // default size first.
        if (config.maximized) gtk_window_maximize(win);
        if (config.fullscreen) gtk_window_fullscreen(win);
        if (config.visible) gtk_widget_show_all(w->window);
        if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(w->view));
        // Moving the unique_ptr leaves the Window where it is, so the pointers given to the signal
        // handlers stay valid.
        windows_.emplace(config.label, std::move(w));
    }

    // Browser accelerator keys, ahead of the page: a page that failed to load has no other
    // way back.
    gboolean on_key(Window& window, GdkEventKey* key) {
        // The mask drops states such as Caps Lock and Num Lock, so Ctrl+R works whichever lock is
        // on.
        const auto mods = key->state & gtk_accelerator_get_default_mod_mask();
        const KeyModifiers m{.ctrl = (mods & GDK_CONTROL_MASK) != 0, .shift = (mods & GDK_SHIFT_MASK) != 0,
                             .alt = (mods & GDK_MOD1_MASK) != 0};
        switch (browser_key(key->keyval, m)) {
            case BrowserKey::none: return FALSE;
            // The key is consumed even when there is no history to walk, so the page's reaction
            // does not depend on how far back the user can go.
            case BrowserKey::back:
                if (webkit_web_view_can_go_back(window.view)) webkit_web_view_go_back(window.view);
                return TRUE;
            case BrowserKey::forward:
                if (webkit_web_view_can_go_forward(window.view)) webkit_web_view_go_forward(window.view);
                return TRUE;
            case BrowserKey::reload: webkit_web_view_reload(window.view); return TRUE;
            case BrowserKey::reload_bypassing_cache: webkit_web_view_reload_bypass_cache(window.view); return TRUE;
        }
        return FALSE;
    }

    // window.open: from the app's own page a web address goes to the system's browser, and
    // the page is handed a window that is never shown; anything else gets no window, so the
    // page sees null and can say so.
    GtkWidget* on_new_window(Window& window, WebKitNavigationAction* action) {
        const char* page = webkit_web_view_get_uri(window.view);
        const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // WebKit has no address for a view that has loaded nothing, so both strings are tested for
        // null before they are compared. All conditions hold before the system's browser is
        // started.
        if (!page || !target || !is_own_content_url(page) || !is_web_address(target)) return nullptr;
        if (auto opened = open_url(target); !opened) {
            std::fprintf(stderr, "cannot open %s: %s\n", target, opened.error().c_str());
            return nullptr;
        }
        // WebKit requires the view returned from "create" to be related to the one that asked. It
        // joins no container, so its floating reference is turned into an owned one, released
        // below.
        GtkWidget* stand_in = webkit_web_view_new_with_related_view(window.view);
        g_object_ref_sink(stand_in);
        // It loads nothing itself: the browser has the address.
        g_signal_connect(stand_in, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                                   WebKitPolicyDecisionType, gpointer) {
                             // Each decision is ignored, and TRUE keeps WebKit's default handler
                             // from allowing the load after all.
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(stand_in, "ready-to-show", G_CALLBACK(+[](WebKitWebView* view, gpointer) {
                             // Destroying the view inside its own signal would remove it while
                             // WebKit still uses it, so that waits for the next idle moment. The
                             // unref gives back the reference taken at creation.
                             g_idle_add([](gpointer v) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(v));
                                 g_object_unref(v);
                                 return G_SOURCE_REMOVE;
                             }, view);
                         }),
                         nullptr);
        return stand_in;
    }

    // Files dropped on the window are the framework's: the page gets the drop event with the
    // paths, and the view never navigates to the file.
    void take_file_drops(Window& w) {
        g_signal_connect(w.view, "drag-drop", G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint x, gint y,
                                                            guint time, gpointer data) -> gboolean {
                             auto* window = static_cast<Window*>(data);
                             // Flag and position are stored before the data is requested, because
                             // the receiving handler relies on them. TRUE then claims the drop and
                             // keeps WebKit's own drop handling from running.
                             window->drop_pending = true;
                             window->drop_x = x;
                             window->drop_y = y;
                             gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
                             return TRUE;
                         }),
                         &w);
        g_signal_connect(w.view, "drag-data-received",
                         G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                        guint, guint time, gpointer self) {
                             auto* window = static_cast<Window*>(self);
                             // WebKit asks for the data itself while a drag moves over the page.
                             if (!std::exchange(window->drop_pending, false)) return;
                             // Keeps the data of a real drop from WebKit's handler. The early
                             // return above leaves the emission running, so WebKit still gets the
                             // data it asked for itself.
                             g_signal_stop_emission_by_name(view, "drag-data-received");
                             std::vector<std::string> paths;
                             if (gchar** uris = gtk_selection_data_get_uris(data)) {
                                 for (gchar** u = uris; *u; ++u)
                                     if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                                         paths.emplace_back(path);
                                         g_free(path);
                                     }
                                 g_strfreev(uris);
                             }
                             // The drag source is always told the outcome, with failure when no
                             // path was found. FALSE for deletion keeps a move from removing the
                             // original files.
                             gtk_drag_finish(context, !paths.empty(), FALSE, time);
                             window->owner->emit_drop(*window, paths);
                         }),
                         &w);
    }

    void emit_drop(Window& window, const std::vector<std::string>& paths) {
        const char* page = webkit_web_view_get_uri(window.view);
        // Local paths are given only to a page that is_own_content_url accepts; for others the
        // drop ends without an event.
        if (paths.empty() || !page || !is_own_content_url(page)) return;
        nlohmann::json detail = {{"paths", paths}, {"position", {{"x", window.drop_x}, {"y", window.drop_y}}}};
        // Serializing name and detail as JSON makes them valid script literals: a quote in a file
        // name is escaped and cannot end the string. File names need not be UTF-8, and the replace
        // mode substitutes bad bytes where dump would otherwise throw.
        std::string script = "window.dispatchEvent(new CustomEvent(" + nlohmann::json(std::string(kDropEventName)).dump() +
                             ", { detail: " + detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             " }));";
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    void on_window_closing(Window& window) {
        // The last window closing asks the application to exit.
        if (windows_.size() <= 1) {
            begin_exit();
            return;
        }
        // The widgets go first, while the record their handlers point to still exists. The erase
        // frees that record, so window must not be used after it.
        gtk_widget_destroy(window.window);
        windows_.erase(window.label);
    }

    void on_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
        // A command may answer long after this handler has returned, so reply and context are kept
        // alive by extra references. The responder gives both back, so it must run exactly once
        // per message.
        webkit_script_message_reply_ref(reply);
        JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        auto responder = [reply, ctx](bool ok, std::string json) {
            // Commands may finish on a pool thread, while the reply and its context are used on
            // the main thread. The json text is inserted unquoted and must already be valid JSON:
            // true with null written as text gives {"ok":true,"value":null}.
            on_main_thread([reply, ctx, ok, json = std::move(json)] {
                std::string envelope = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + json + "}";
                JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                g_object_unref(ctx);
                webkit_script_message_reply_unref(reply);
            });
        };
        // Stays null when the value is no string or does not parse, so the one check below covers
        // these cases together with a wrong shape.
        nlohmann::json message;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            if (auto parsed = common::parse_json(text)) message = std::move(*parsed);
            g_free(text);
        }
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            // A temporary Invocation sends the rejection through the same responder, so the page
            // gets an answer and the references are released.
            Invocation("", {}, window.label, "", false, responder).reject("malformed command message");
            return;
        }
        nlohmann::json args = message.value("args", nlohmann::json::object());
        // Commands can rely on args being an object: a missing value, a list or a number becomes
        // an empty one, on which value() does not throw.
        if (!args.is_object()) args = nlohmann::json::object();
        const char* uri = webkit_web_view_get_uri(window.view);
        std::string page = uri ? uri : "";
        // Only the top frame's bridge world can post here, so every call comes from the main frame.
        auto call = std::make_shared<Invocation>(message["cmd"].get<std::string>(), std::move(args), window.label, page,
                                                 true, responder);
        // A fault in one command ends that call, never the event loop.
        try {
            if (call->command().starts_with("plugin:")) {
                framework_command(*call);
                return;
            }
            // A false result means that the name is unknown to the application's handler. One that
            // returns true has taken the call and owes the answer, now or later, for which the
            // shared pointer keeps it alive.
            if (!definition_.commands || !definition_.commands(*this, call))
                call->reject(unknown_command_message(call->command()));
        } catch (const std::exception& e) {
            // The exception's text goes to stderr only; the page learns just which command failed.
            std::fprintf(stderr, "command %s failed: %s\n", call->command().c_str(), e.what());
            call->reject("command " + call->command() + " failed");
        }
    }

    // Framework commands, gated by the window's permissions. Only those that make sense on
    // this backend are implemented; other permitted ones answer that they are unavailable.
    void framework_command(Invocation& call) {
        std::string_view name = call.command();
        name.remove_prefix(std::string_view("plugin:").size());
        auto bar = name.find('|');
        if (bar == std::string_view::npos) return call.reject(unknown_command_message(call.command()));
        std::string plugin(name.substr(0, bar));
        std::string command(name.substr(bar + 1));
        // "plugin:window|title" splits into window and title and is checked as component
        // core:window; opener alone keeps its bare name.
        std::string component = plugin == "opener" ? plugin : "core:" + plugin;
        // Without a permission set every framework command is refused. The check precedes all
        // branches, so a new branch is covered too.
        if (!context_.permissions || !context_.permissions->allows(component, command, call.window(), call.own_content()))
            return call.reject(plugin + "." + command + " not allowed");
        auto str = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
        const auto& pkg = context_.package;
        if (component == "core:app") {
            if (command == "version") return call.resolve(str(pkg.version));
            if (command == "name") return call.resolve(str(pkg.name));
            if (command == "identifier") return call.resolve(str(context_.config.identifier));
            if (command == "framework_version") return call.resolve(str(pkg.version));
        } else if (component == "core:window" && command == "title") {
            auto it = windows_.find(call.window());
            // The title is read from GTK, so it is the current one and not the configured one.
            const char* title = it != windows_.end() ? gtk_window_get_title(GTK_WINDOW(it->second->window)) : "";
            return call.resolve(str(title ? title : ""));
        } else if (component == "opener" && command == "open_url") {
            auto url = call.args().value("url", nlohmann::json());
            if (!url.is_string()) return call.reject(invalid_argument_message(call.command(), "url", "expected a string"));
            const auto& u = url.get_ref<const std::string&>();
            // A second gate: the permission above allows the command, while the scope decides
            // about this particular address.
            if (!context_.permissions->scope_allows_url("opener", u)) return call.reject("Not allowed to open url " + u);
            auto opened = open_url(u);
            return opened ? call.resolve("null") : call.reject(opened.error());
        } else if (component == "opener" && command == "reveal_item_in_dir") {
            auto paths = call.args().value("paths", nlohmann::json());
            if (!paths.is_array() || paths.empty() || !paths[0].is_string())
                return call.reject(invalid_argument_message(call.command(), "paths", "expected a list of paths"));
            // Only the first entry is checked and revealed; for ["/a", "/b"] that is "/a".
            auto revealed = reveal_item(paths[0].get<std::string>());
            return revealed ? call.resolve("null") : call.reject(revealed.error());
        }
        // Also reached by a permitted but unhandled command of a known component, so no call ends
        // without an answer.
        call.reject(plugin + "." + command + " is not available on this platform");
    }

    AppContext context_;
    AppDefinition definition_;
    RunEventHandler on_event_;
    WebKitWebContext* web_context_ = nullptr;
    // Keyed by label and owned here; std::less<> allows lookup without building a string.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::once_flag pool_once_;
    std::unique_ptr<common::BlockingPool> pool_;
    bool exiting_ = false;
};

gboolean on_exit_signal(gpointer) {
    // Sources of the default context are dispatched only inside the event loop.
    if (running_app) running_app->begin_exit();
    // Keeps the source installed, so a second signal during exit is caught as well and begin_exit
    // ignores it.
    return G_SOURCE_CONTINUE;
}

}  // namespace

void catch_exit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The handlers take effect at once, but a caught signal is only marked until the loop
        // dispatches it, so the callback runs as ordinary code and may use GTK.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_exit_signal, nullptr);
    });
}

std::expected<std::unique_ptr<Application>, std::string> build_application(AppContext context,
                                                                          AppDefinition definition) {
    // Some GPU drivers leave the window blank with the DMA-BUF renderer.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // Unlike gtk_init, this returns when no display opens. The variable above is set first so that
    // WebKit finds it, and its final 0 keeps a value the user has chosen.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // Taken out before definition moves into the application. The callbacks run after the context
    // is ready but before any window or setup, so commands find their state registered.
    auto manage = std::move(definition.manage);
    auto app = std::make_unique<GtkApp>(std::move(context), std::move(definition));
    app->setup_context();
    for (auto& register_state : manage) register_state(app->app());
    return app;
}

}  // namespace ternivaldo::webview::gtk
