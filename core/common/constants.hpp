// Values the whole program shares: the version, the webview origins, the cloud origins and
// the update host. The CSP, the CORS rule, the mode route and the boot page all read these.
#pragma once
#include <array>
#include <string_view>

namespace ternivaldo {

inline constexpr std::string_view kAppVersion = TERNIVALDO_VERSION;
inline constexpr std::string_view kEngineName = "ternivaldo-core";

// Origins under which the webview framework serves its embedded pages.
inline constexpr std::string_view kCustomScheme = "ternivaldo";
inline constexpr std::array<std::string_view, 3> kWebviewOrigins = {
    "ternivaldo://localhost", "http://ternivaldo.localhost", "https://ternivaldo.localhost"};

// The cloud service's two regions; reserved domains, so they never reach a third party.
inline constexpr std::string_view kCloudOriginCn = "https://cn.ternivaldo.example";
inline constexpr std::string_view kCloudOriginUs = "https://us.ternivaldo.example";

inline constexpr std::string_view kUpdateHost = "https://updates.ternivaldo.example";
inline constexpr std::string_view kDefaultUpdateManifestUrl =
    "https://updates.ternivaldo.example/ternivaldo/latest.json";

}  // namespace ternivaldo
