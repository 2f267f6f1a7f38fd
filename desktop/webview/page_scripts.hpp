// The framework's page scripts: the global script object with its command bridge, and the
// opener's namespace (with links on click sent to the opener).
#pragma once
#include <string>
#include <string_view>

namespace ternivaldo::webview {

// window.__TERNIVALDO__.core.invoke(command, args) -> Promise; a rejection carries a string.
inline constexpr std::string_view kGlobalObjectName = "__TERNIVALDO__";
// The script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "ternivaldo";

std::string core_page_script();
std::string opener_page_script(bool open_links_on_click);

}  // namespace ternivaldo::webview
