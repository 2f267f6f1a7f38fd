/*
 * Turns one key press and its modifiers into a browser action through a single switch, without any
 * state. A known key held with a modifier outside its binding gives none, and the caller then
 * leaves the key to the page.
 */
#include "desktop/webview/gtk/browser_keys.hpp"

#include <gdk/gdkkeysyms.h>

namespace ternivaldo::webview::gtk {

BrowserKey browser_key(unsigned keyval, KeyModifiers m) {
    const bool none = !m.ctrl && !m.shift && !m.alt;
    const bool alt_only = m.alt && !m.ctrl && !m.shift;
    switch (keyval) {
        case GDK_KEY_Left: return alt_only ? BrowserKey::back : BrowserKey::none;
        case GDK_KEY_Right: return alt_only ? BrowserKey::forward : BrowserKey::none;
        case GDK_KEY_Back: return none ? BrowserKey::back : BrowserKey::none;
        case GDK_KEY_Forward: return none ? BrowserKey::forward : BrowserKey::none;
        case GDK_KEY_Reload: return none ? BrowserKey::reload : BrowserKey::none;
        case GDK_KEY_F5:
            if (m.alt) return BrowserKey::none;
            return m.ctrl || m.shift ? BrowserKey::reload_bypassing_cache : BrowserKey::reload;
        // Shift or Caps Lock changes the keysym from r to R, so both are matched and only the
        // shift flag decides whether the cache is bypassed.
        case GDK_KEY_r:
        case GDK_KEY_R:
            if (!m.ctrl || m.alt) return BrowserKey::none;
            return m.shift ? BrowserKey::reload_bypassing_cache : BrowserKey::reload;
        default: return BrowserKey::none;
    }
}

}  // namespace ternivaldo::webview::gtk
