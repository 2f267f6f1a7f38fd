#include "desktop/appconfig/product_context.hpp"

#include "core/common/constants.hpp"
#include "desktop/appconfig/permissions.hpp"
#include "desktop/webview/icon.hpp"
#include "desktop/webview/page_scripts.hpp"

namespace ternivaldo::appconfig {
namespace {

struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
};

std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    auto path = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
    return std::string(url.substr(0, path));
}

int version_part(std::string_view version, int index) {
    for (int i = 0; i < index; ++i) version.remove_prefix(std::min(version.size(), version.find('.') + 1));
    int value = 0;
    for (char c : version) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string content_security_policy() {
    const std::string update_host = origin_of(kUpdateHost);
    const Directive directives[] = {
        {"default-src", {"'self'", "http://127.0.0.1:*", kCloudOriginCn, kCloudOriginUs}},
        {"script-src", {"'self'", "'unsafe-inline'", "http://127.0.0.1:*"}},
        {"style-src", {"'self'", "'unsafe-inline'", "http://127.0.0.1:*"}},
        {"font-src", {"'self'", "data:", "http://127.0.0.1:*"}},
        {"img-src", {"'self'", "data:", "blob:", "http://127.0.0.1:*", "https:"}},
        {"connect-src", {"'self'", "http://127.0.0.1:*", "ws://127.0.0.1:*", update_host, kCloudOriginCn, kCloudOriginUs}},
        {"media-src", {"'self'", "blob:", "http://127.0.0.1:*"}},
        {"base-uri", {"'self'"}},
        {"form-action", {"'self'", "http://127.0.0.1:*", kCloudOriginCn, kCloudOriginUs}},
        {"frame-ancestors", {"'none'"}},
        {"object-src", {"'none'"}},
    };
    std::string csp;
    for (const auto& d : directives) {
        if (!csp.empty()) csp += "; ";
        csp += d.name;
        for (auto s : d.sources) (csp += ' ') += s;
    }
    return csp;
}

webview::WindowConfig main_window_config() {
    webview::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.width = 1360;
    w.height = 880;
    w.min_width = 960;
    w.min_height = 640;
    w.center = true;
    return w;
}

webview::AppContext create_app_context(std::shared_ptr<const webview::EmbeddedAssets> assets,
                                       std::span<const unsigned char> icon_image) {
    webview::AppContext ctx;
    ctx.config = {
        .identifier = std::string(kIdentifier),
        .product_name = std::string(kProductName),
        .version = std::string(kAppVersion),
        .windows = {main_window_config()},
        .csp = content_security_policy(),
        .global_script_object = true,
    };
    ctx.assets = std::move(assets);
    ctx.package = {
        .name = std::string(kProductName),
        .version = std::string(kAppVersion),
        .major = version_part(kAppVersion, 0),
        .minor = version_part(kAppVersion, 1),
        .patch = version_part(kAppVersion, 2),
        .authors = "The Ternivaldo team",
        .description = "Ternivaldo desktop: the web workspace beside a local core",
        .package_name = "ternivaldo-desktop",
    };
    // An image that cannot be read leaves the window without an icon, and that is all.
    ctx.default_window_icon =
        webview::load_icon(icon_image, webview::kStandardIconSize, webview::kStandardIconSize);
    ctx.permissions = std::make_shared<const webview::PermissionAuthority>(build_permission_authority());
    ctx.init_scripts = {webview::core_page_script(), webview::opener_page_script(true)};
    return ctx;
}

}  // namespace ternivaldo::appconfig
