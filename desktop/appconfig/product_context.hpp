// Ternivaldo's own application context: identity, the window "main", the content security
// policy, the embedded boot page, the package, the permissions and the page scripts, filled
// into the framework's record (desktop/webview/framework_context.hpp).
#pragma once
#include "desktop/webview/framework_context.hpp"

#include <span>

namespace ternivaldo::appconfig {

inline constexpr std::string_view kIdentifier = "com.ternivaldo.local";
inline constexpr std::string_view kProductName = "Ternivaldo";

// Eleven directives joined by "; ", built from the shared origin constants.
std::string content_security_policy();
webview::WindowConfig main_window_config();
// `icon_image`: the image the program carries for its icon (empty: none).
webview::AppContext create_app_context(std::shared_ptr<const webview::EmbeddedAssets> assets,
                                       std::span<const unsigned char> icon_image);

}  // namespace ternivaldo::appconfig
