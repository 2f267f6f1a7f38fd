// The boot-page files and the icon compiled into the program (generated at build time by embed_assets).
#pragma once
#include "desktop/webview/assets.hpp"

#include <memory>
#include <span>

namespace ternivaldo::appconfig {

std::shared_ptr<const webview::EmbeddedAssets> embedded_assets();
// The application icon's image (desktop/icons/icon.png: 256 x 256 PNG), carried by the program
// as the Windows build carries its icon resource.
std::span<const unsigned char> embedded_icon();

}  // namespace ternivaldo::appconfig
