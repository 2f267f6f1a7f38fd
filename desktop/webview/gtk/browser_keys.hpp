// The browser accelerator keys of the window: history and reload, as a browser binds them.
// No GTK types here; key values are X keysyms as GDK reports them.
#pragma once

namespace ternivaldo::webview::gtk {

enum class BrowserKey { none, back, forward, reload, reload_bypassing_cache };

struct KeyModifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
};

// Alt+Left / Alt+Right and the Back/Forward keys walk the history; F5 and Ctrl+R reload;
// Ctrl+Shift+R, Shift+F5 and Ctrl+F5 reload past the cache. Anything else is the page's.
BrowserKey browser_key(unsigned keyval, KeyModifiers modifiers);

}  // namespace ternivaldo::webview::gtk
