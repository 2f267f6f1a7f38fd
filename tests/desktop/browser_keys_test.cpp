/*
 * Checks the mapping that turns a keysym and the held modifiers into a browser action, or into
 * none when the page should get the key. Each row is a single call, with no state carried between
 * rows.
 */
#include "desktop/webview/gtk/browser_keys.hpp"

#include <gtest/gtest.h>

namespace {

using ternivaldo::webview::gtk::BrowserKey;
using ternivaldo::webview::gtk::KeyModifiers;
using ternivaldo::webview::gtk::browser_key;

// X keysyms, as GDK reports them.
constexpr unsigned kLeft = 0xff51, kRight = 0xff53, kF5 = 0xffc2, kLowerR = 'r', kUpperR = 'R', kA = 'a';
constexpr unsigned kBack = 0x1008ff26, kForward = 0x1008ff27;

TEST(BrowserKeys, HistoryAndReloadBindings) {
    const KeyModifiers none{}, alt{.alt = true}, ctrl{.ctrl = true}, shift{.shift = true},
        ctrl_shift{.ctrl = true, .shift = true}, ctrl_alt{.ctrl = true, .alt = true};
    // Modifiers must match exactly: Alt+Left goes back, yet Ctrl+Alt+Left does nothing. R is
    // listed in both cases with Ctrl+Shift because both keysyms must give the cache-bypassing
    // reload.
    const struct {
        unsigned key;
        KeyModifiers mods;
        BrowserKey action;
    } cases[] = {
        {kLeft, alt, BrowserKey::back},
        {kRight, alt, BrowserKey::forward},
        {kBack, none, BrowserKey::back},
        {kForward, none, BrowserKey::forward},
        {kF5, none, BrowserKey::reload},
        {kLowerR, ctrl, BrowserKey::reload},
        {kUpperR, ctrl_shift, BrowserKey::reload_bypassing_cache},
        {kLowerR, ctrl_shift, BrowserKey::reload_bypassing_cache},
        {kF5, shift, BrowserKey::reload_bypassing_cache},
        {kF5, ctrl, BrowserKey::reload_bypassing_cache},
        // The page keeps plain arrows and letters, and combinations no browser binds.
        {kLeft, none, BrowserKey::none},
        {kRight, ctrl, BrowserKey::none},
        {kLeft, ctrl_alt, BrowserKey::none},
        {kLowerR, none, BrowserKey::none},
        {kUpperR, shift, BrowserKey::none},
        {kLowerR, ctrl_alt, BrowserKey::none},
        {kA, ctrl, BrowserKey::none},
    };
    // std::hex prints the keysym in the form used above; the modifier flags still show as 0 or 1.
    for (const auto& c : cases)
        EXPECT_EQ(browser_key(c.key, c.mods), c.action)
            << std::hex << c.key << " ctrl " << c.mods.ctrl << " shift " << c.mods.shift << " alt " << c.mods.alt;
}

}  // namespace
