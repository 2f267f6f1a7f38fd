/*
 * Drives other programs' windows over its own X connection. A window is looked up by title first,
 * and the id found is then passed to the input methods. Keys and clicks are injected through XTest
 * as display-wide input, so the window is raised and focused beforehand, whereas a close request
 * is sent to the window as a message. The methods pass the connection on unchecked, so connected()
 * must hold before they are called.
 */
#include "x_input.hpp"

#include "tests/support/eventually.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cstdlib>

namespace ternivaldo::testing {
namespace {

// Depth-first, testing a window before its children. A title match that is not viewable does not
// end the search, which goes on below it.
std::optional<Window> search(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    XWindowAttributes attrs{};
    if (XFetchName(d, w, &name) && name) {
        bool match = title == name;
        XFree(name);
        if (match && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = search(d, children[i], title);
    // XQueryTree hands over the child list, which must be freed even when a match ends the loop
    // early.
    if (children) XFree(children);
    return found;
}

}  // namespace

XInput::XInput() : display_(XOpenDisplay(nullptr)) {}

XInput::~XInput() {
    if (display_) XCloseDisplay(display_);
}

std::optional<unsigned long> XInput::find_window(const std::string& title, std::chrono::milliseconds bound) {
    std::optional<Window> found;
    // Searches afresh on each try, since the window may be created or mapped later.
    eventually([&] { return (found = search(display_, DefaultRootWindow(display_), title)).has_value(); }, bound);
    return found;
}

void XInput::press(unsigned long window, const std::vector<std::string>& keys) {
    XRaiseWindow(display_, window);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    // Fake keys go to whichever window has the focus, so the server must have handled the focus
    // change first.
    XSync(display_, False);
    std::vector<KeyCode> codes;
    for (const auto& k : keys) codes.push_back(XKeysymToKeycode(display_, XStringToKeysym(k.c_str())));
    for (auto c : codes) XTestFakeKeyEvent(display_, c, True, CurrentTime);
    // Released in reverse, so Alt_L with Left goes Alt down, Left down, Left up, Alt up.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
}

std::pair<int, int> XInput::centre(unsigned long window) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, window, &attrs);
    int x = 0, y = 0;
    Window child = 0;
    // For an 800x600 window whose origin is at (100, 50) on the root, (400, 300) becomes (500,
    // 350).
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), attrs.width / 2, attrs.height / 2, &x, &y,
                          &child);
    return {x, y};
}

void XInput::click(unsigned long window) {
    auto [x, y] = centre(window);
    click_at(window, x, y);
}

void XInput::click_at(unsigned long window, int x, int y) {
    XRaiseWindow(display_, window);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

void XInput::request_close(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. That client
    // decides whether to close, so returning does not mean the window is gone.
    XSendEvent(display_, window, False, NoEventMask, &e);
    XSync(display_, False);
}

}  // namespace ternivaldo::testing
