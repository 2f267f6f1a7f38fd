// The virtual display from the outside, as a user and a window manager act on it: find a
// top-level window by its title, type keys into it through XTest, ask it to close.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace ternivaldo::testing {

class XInput {
public:
    XInput();  // the display of $DISPLAY
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;
    bool connected() const { return display_ != nullptr; }

    // A mapped top-level window whose name is `title` (bound).
    std::optional<unsigned long> find_window(const std::string& title, std::chrono::milliseconds bound);
    // Focuses `window`, then presses `keys` together ("Alt_L", "Left"; X keysym names) and releases them.
    void press(unsigned long window, const std::vector<std::string>& keys);
    // The middle of `window` in screen coordinates.
    std::pair<int, int> centre(unsigned long window);
    // A left click at the middle of `window`.
    void click(unsigned long window);
    // A left click into `window` at the screen point `x`, `y`.
    void click_at(unsigned long window, int x, int y);
    // WM_DELETE_WINDOW, as the window manager sends it when the user clicks the close button.
    void request_close(unsigned long window);

private:
    ::_XDisplay* display_ = nullptr;
};

}  // namespace ternivaldo::testing
