// The opener on this desktop: the system's default handlers and the file manager's D-Bus
// interface. Needs no display. No GTK types here.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace ternivaldo::webview::gtk {

// Opens `url` with the handler the desktop chose for its scheme or type.
std::expected<void, std::string> open_with_default_handler(std::string_view url);

// Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems on the
// session bus); without one, opens its folder with the default handler.
std::expected<void, std::string> reveal_in_file_manager(std::string_view path);

}  // namespace ternivaldo::webview::gtk
