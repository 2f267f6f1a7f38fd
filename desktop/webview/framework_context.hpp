// The record the framework builds an application from (the backend-neutral shape of an
// application context): configuration, windows, policy, assets, package, icon, permissions,
// page scripts. What Ternivaldo puts in it is desktop/appconfig/product_context.hpp.
#pragma once
#include "desktop/webview/assets.hpp"
#include "desktop/webview/permissions.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ternivaldo::webview {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // a path of the embedded assets, or an absolute URL
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool center = false;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool file_drop = true;
    bool zoom_hotkeys = false;
    bool devtools = false;
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<WindowConfig> windows;
    std::string csp;
    bool global_script_object = true;
};

struct PackageInfo {
    std::string name;
    std::string version;
    int major = 0, minor = 0, patch = 0;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

struct AppContext {
    AppConfig config;
    std::shared_ptr<const EmbeddedAssets> assets;
    PackageInfo package;
    std::optional<Icon> default_window_icon;
    std::shared_ptr<const PermissionAuthority> permissions;
    std::vector<std::string> init_scripts;  // run in this order in every page, before its own scripts
};

}  // namespace ternivaldo::webview
