/*
 * Builds each GTK window around a WebKit view and handles its keys, its window.open calls and its
 * closing. Scripts and the bridge are attached to the content manager before the view loads its
 * first address, so that page already has them. The signal callbacks capture nothing: they get the
 * Window as their data pointer and reach GtkApp through its owner. That pointer stays valid when
 * the unique_ptr moves into windows_, since the Window itself stays in place on the heap.
 */
#include "desktop/webview/gtk/gtk_app.hpp"

#include "core/common/constants.hpp"
#include "desktop/webview/gtk/browser_keys.hpp"
#include "desktop/webview/page_scripts.hpp"

#include <cstdio>

namespace ternivaldo::webview::gtk {
namespace {

// Pages that get the page scripts and the bridge: the app's own content, loopback pages (the
// gateway) and the product's cloud workspaces, whose pages may ask for the desktop's facts and
// open links. A file dropped or opened elsewhere, or any other host, never sees them.
const std::string kBridgePagePatterns[] = {"ternivaldo://localhost/*", "http://127.0.0.1/*",
                                           std::string(kCloudOriginCn) + "/*", std::string(kCloudOriginUs) + "/*"};
// WebKit wants a null-terminated array of C strings. The pointers lead into kBridgePagePatterns,
// which must stay defined above this array so that it is initialised first; a new pattern needs an
// entry here too.
const char* const kBridgePages[] = {kBridgePagePatterns[0].c_str(), kBridgePagePatterns[1].c_str(),
                                    kBridgePagePatterns[2].c_str(), kBridgePagePatterns[3].c_str(), nullptr};

bool is_web_address(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

// "index.html" and "/index.html" both become kAppOrigin followed by "/index.html"; anything
// containing "://" is passed on unchanged.
std::string page_address(std::string_view url) {
    if (url.find("://") != std::string_view::npos) return std::string(url);
    while (url.starts_with('/')) url.remove_prefix(1);
    return std::string(kAppOrigin) + "/" + std::string(url);
}

}  // namespace

void GtkApp::create_window(const WindowConfig& config) {
    auto w = std::make_unique<Window>();
    w->owner = this;
    w->label = config.label;
    w->content = webkit_user_content_manager_new();
    // Scripts are added in the order they must run. They go into the top frame only, so frames
    // inside a page do not get them.
    for (const auto& script : context_.init_scripts) {
        auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgePages,
                                                   nullptr);
        webkit_user_content_manager_add_script(w->content, user_script);
        // The content manager holds its own reference, so the one from the constructor is
        // released.
        webkit_user_script_unref(user_script);
    }
    // A named script world shares the page's DOM but not its JavaScript variables. The message
    // handler below is registered for this world only, so page code has to go through the bridge
    // script to reach it.
    auto* bridge = webkit_user_script_new_for_world(bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    std::string(kBridgeWorldName).c_str(), kBridgePages, nullptr);
    webkit_user_content_manager_add_script(w->content, bridge);
    webkit_user_script_unref(bridge);
    // The part after "::" limits the callback to messages of this one handler. It is connected
    // before the handler is registered, so no message can arrive without a receiver.
    std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                                                WebKitScriptMessageReply* reply, gpointer data) {
                         static_cast<Window*>(data)->owner->on_message(*static_cast<Window*>(data), value, reply);
                         // TRUE tells WebKit that the message is taken and that the reply object
                         // given to on_message will be used for the answer.
                         return TRUE;
                     }),
                     w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, std::string(kBridgeHandlerName).c_str(), std::string(kBridgeWorldName).c_str());

    // Both properties can be set only at construction, so the content manager has to exist before
    // the view.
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
    // A bound that is not configured counts as 0: a minimum width of 400 alone gives 400 by 0,
    // leaving the height free.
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
        // The pixbuf reads the icon's bytes in place and has no function to free them, so they
        // must outlive it; they belong to context_. A row is four bytes per pixel without padding,
        // 128 bytes for a width of 32.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                     icon->height, icon->width * 4, nullptr, nullptr);
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                         auto* window = static_cast<Window*>(data);
                         window->owner->on_window_closing(*window);
                         // TRUE stops GTK from destroying the window by itself; on_window_closing
                         // decides between that and the application's exit.
                         return TRUE;
                     }),
                     w.get());
    webkit_web_view_load_uri(w->view, page_address(config.url).c_str());
    // Size state is requested before the window is shown, so it can first appear maximized or
    // fullscreen.
    if (config.maximized) gtk_window_maximize(win);
    if (config.fullscreen) gtk_window_fullscreen(win);
    if (config.visible) gtk_widget_show_all(w->window);
    if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(w->view));
    // Each label must be new: emplace keeps an entry already stored under it and would not take
    // this Window, whose address the callbacks hold.
    windows_.emplace(config.label, std::move(w));
}

// Browser accelerator keys, ahead of the page: a page that failed to load has no other
// way back.
gboolean GtkApp::on_key(Window& window, GdkEventKey* key) {
    // The mask drops Caps Lock and Num Lock, so shortcuts match with either of them on.
    const auto mods = key->state & gtk_accelerator_get_default_mod_mask();
    const KeyModifiers m{.ctrl = (mods & GDK_CONTROL_MASK) != 0, .shift = (mods & GDK_SHIFT_MASK) != 0,
                         .alt = (mods & GDK_MOD1_MASK) != 0};
    switch (browser_key(key->keyval, m)) {
        case BrowserKey::none: return FALSE;
        case BrowserKey::back:
            // Without a page to go back to, the key is still consumed: TRUE keeps it from the page
            // in both cases.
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
GtkWidget* GtkApp::on_new_window(Window& window, WebKitNavigationAction* action) {
    const char* page = webkit_web_view_get_uri(window.view);
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Either address can be null, for instance before the view has loaded anything. A target such
    // as "mailto:" or "file:" is not a web address and gets no window.
    if (!page || !target || !is_own_content_url(page) || !is_web_address(target)) return nullptr;
    // The browser is asked before any view is made, so a failure can still be shown to the page as
    // null.
    if (auto opened = open_url(target); !opened) {
        std::fprintf(stderr, "cannot open %s: %s\n", target, opened.error().c_str());
        return nullptr;
    }
    // WebKit requires the view returned from "create" to be related to the one that asked for it.
    GtkWidget* stand_in = webkit_web_view_new_with_related_view(window.view);
    // A new widget has a floating reference, and no container takes this one. Sinking it makes the
    // reference ours, to be released in the idle callback below.
    g_object_ref_sink(stand_in);
    // It loads nothing itself: the browser has the address.
    g_signal_connect(stand_in, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                               WebKitPolicyDecisionType, gpointer) {
                         // Ignoring the decision drops the navigation, and TRUE keeps WebKit's
                         // default handler from allowing it after all.
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(stand_in, "ready-to-show", G_CALLBACK(+[](WebKitWebView* view, gpointer) {
                         // Destruction waits for the next idle moment, because the view is still
                         // emitting this signal. Destroying comes before the unref, which gives up
                         // our reference, and G_SOURCE_REMOVE makes the callback run once.
                         g_idle_add([](gpointer v) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(v));
                             g_object_unref(v);
                             return G_SOURCE_REMOVE;
                         }, view);
                     }),
                     nullptr);
    return stand_in;
}

void GtkApp::on_window_closing(Window& window) {
    // The last window closing asks the application to exit.
    if (windows_.size() <= 1) {
        // The window stays in windows_ and is not destroyed here. With two open, closing the first
        // takes the path below and closing the second comes here.
        begin_exit();
        return;
    }
    // The widget goes first, while the Window its callbacks point to still exists. The erase then
    // destroys that Window, so `window` must not be used after it.
    gtk_widget_destroy(window.window);
    windows_.erase(window.label);
}

}  // namespace ternivaldo::webview::gtk
