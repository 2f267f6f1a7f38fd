// The framework's page scripts: the global script object with its command bridge, and the
// opener's namespace (with links on click sent to the opener).
#pragma once
#include <string>
#include <string_view>

namespace ternivaldo::webview {

// window.__TERNIVALDO__.core.invoke(command, args) -> Promise; a rejection carries a string.
inline constexpr std::string_view kGlobalObjectName = "__TERNIVALDO__";
// The script message handler the bridge posts to. It lives in a script world of its own that
// exists only in the top frame, so no page script and no subframe can reach it directly; the
// page's invoke talks to it through events on the top document.
inline constexpr std::string_view kBridgeHandlerName = "ternivaldo";
inline constexpr std::string_view kBridgeWorldName = "ternivaldo-bridge";

std::string core_page_script();
// Runs in the bridge's own world, in the top frame only.
std::string bridge_world_script();
std::string opener_page_script(bool open_links_on_click);

}  // namespace ternivaldo::webview
