// The boot-page files compiled into the program (generated at build time by embed_assets).
#pragma once
#include "desktop/webview/assets.hpp"

#include <memory>

namespace ternivaldo::appconfig {

std::shared_ptr<const webview::EmbeddedAssets> embedded_assets();

}  // namespace ternivaldo::appconfig
