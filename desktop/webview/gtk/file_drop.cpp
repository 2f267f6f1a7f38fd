/*
 * Turns a file drop into one event on the page by joining two GTK drag signals. The drop handler
 * notes the position in the Window and asks for the URI list; the data handler takes that list
 * when it arrives, converts it to paths and passes them to emit_drop, which runs a script in the
 * view. The handlers hold a plain pointer to the Window, so it must stay at its address for as
 * long as the view can signal.
 */
#include "desktop/webview/gtk/gtk_app.hpp"

#include "desktop/webview/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace ternivaldo::webview::gtk {

// Files dropped on the window are the framework's: the page gets the drop event with the
// paths, and the view never navigates to the file.
void GtkApp::take_file_drops(Window& w) {
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint x, gint y,
                                                        guint time, gpointer data) -> gboolean {
                         auto* window = static_cast<Window*>(data);
                         // Set before the data is requested, so the data handler can tell this
                         // request from WebKit's own.
                         window->drop_pending = true;
                         window->drop_x = x;
                         window->drop_y = y;
                         gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
                         // TRUE claims the drop and keeps WebKit's default handler from running,
                         // which could load the file in the view.
                         return TRUE;
                     }),
                     &w);
    g_signal_connect(w.view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                    guint, guint time, gpointer self) {
                         // exchange clears the flag as it reads it, so one drop is answered by one
                         // data delivery.
                         auto* window = static_cast<Window*>(self);
                         // WebKit asks for the data itself while a drag moves over the page.
                         if (!std::exchange(window->drop_pending, false)) return;
                         // WebKit's handler must not see this data too; the drag is finished
                         // below, once.
                         g_signal_stop_emission_by_name(view, "drag-data-received");
                         std::vector<std::string> paths;
                         if (gchar** uris = gtk_selection_data_get_uris(data)) {
                             // A URI that is not a local file, such as an http link, gives null
                             // here and is skipped.
                             for (gchar** u = uris; *u; ++u)
                                 if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                                     paths.emplace_back(path);
                                     g_free(path);
                                 }
                             g_strfreev(uris);
                         }
                         // A drop without any usable path is reported as failed. FALSE means the
                         // source is not asked to delete its files, as it would be for a move.
                         gtk_drag_finish(context, !paths.empty(), FALSE, time);
                         window->owner->emit_drop(*window, paths);
                     }),
                     &w);
}

void GtkApp::emit_drop(Window& window, const std::vector<std::string>& paths) {
    const char* page = webkit_web_view_get_uri(window.view);
    // The paths reveal where the user's files lie, so a page from elsewhere gets no event.
    if (paths.empty() || !page || !is_own_content_url(page)) return;
    // Dropping /tmp/a.txt at 10,20 gives {"paths":["/tmp/a.txt"],"position":{"x":10,"y":20}}. File
    // names may hold bytes that are not UTF-8; the replace handler in the dump below substitutes
    // them, where the default one would throw.
    nlohmann::json detail = {{"paths", paths}, {"position", {{"x", window.drop_x}, {"y", window.drop_y}}}};
    std::string script = "window.dispatchEvent(new CustomEvent(" + nlohmann::json(std::string(kDropEventName)).dump() +
                         ", { detail: " + detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                         " }));";
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

}  // namespace ternivaldo::webview::gtk
