// The window's permissions over the framework's own commands: every component's manifest and
// the grant for window "main", resolved from the two default permissions.
#pragma once
#include "desktop/webview/permissions.hpp"

namespace ternivaldo::appconfig {

std::map<std::string, webview::Manifest> permission_manifests();
// The capability of window "main": the core umbrella's and the opener's default permissions.
webview::ResolvedGrant resolve_main_window_grant(const std::map<std::string, webview::Manifest>& manifests);
webview::PermissionAuthority build_permission_authority();

}  // namespace ternivaldo::appconfig
