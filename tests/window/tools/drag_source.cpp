// Test helper: drags a file onto a point of the screen as a user would. It shows a small
// window that offers `uri` as text/uri-list, then moves the pointer through XTest: press in
// its own window, move in steps to (x, y), release. Exits 0 once GTK reports the drag ended,
// 1 when it did not end in time.
//
//   drag_source <uri> <x> <y>
#include <X11/extensions/XTest.h>
#include <cstdlib>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <string>

namespace {

struct Drag {
    std::string uri;
    int x = 0, y = 0;
    Display* display = nullptr;
    int step = 0;
    int result = 1;
};

constexpr int kSourceX = 40, kSourceY = 40;
constexpr int kSteps = 30;

// One pointer event per tick: GTK has to see the press, the drag threshold and the motions
// over the target as separate events to run the drag protocol.
gboolean tick(gpointer data) {
    auto* d = static_cast<Drag*>(data);
    int s = d->step++;
    if (s == 0) {
        XTestFakeMotionEvent(d->display, -1, kSourceX, kSourceY, CurrentTime);
    } else if (s == 1) {
        XTestFakeButtonEvent(d->display, 1, True, CurrentTime);
    } else if (s <= kSteps + 1) {
        int i = s - 1;
        XTestFakeMotionEvent(d->display, -1, kSourceX + (d->x - kSourceX) * i / kSteps,
                             kSourceY + (d->y - kSourceY) * i / kSteps, CurrentTime);
    } else if (s <= kSteps + 6) {
        // Hover on the target so the drop site answers before the release.
        XTestFakeMotionEvent(d->display, -1, d->x + (s % 2), d->y, CurrentTime);
    } else {
        XTestFakeButtonEvent(d->display, 1, False, CurrentTime);
        XFlush(d->display);
        return G_SOURCE_REMOVE;
    }
    XFlush(d->display);
    return G_SOURCE_CONTINUE;
}

void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    char* uris[2];
    uris[0] = static_cast<Drag*>(self)->uri.data();
    uris[1] = nullptr;
    gtk_selection_data_set_uris(data, uris);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    gtk_init(&argc, &argv);
    Drag drag{.uri = argv[1], .x = std::atoi(argv[2]), .y = std::atoi(argv[3])};
    drag.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_uri), &drag);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                         static_cast<Drag*>(self)->result = 0;
                         gtk_main_quit();
                     }),
                     &drag);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                         g_timeout_add(50, tick, self);
                         return FALSE;
                     }),
                     &drag);
    g_timeout_add_seconds(20, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return drag.result;
}
