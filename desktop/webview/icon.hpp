// Window icons from image files (PNG and whatever else the backend's image loader reads).
#pragma once
#include "desktop/webview/framework_context.hpp"

#include <optional>
#include <span>

namespace ternivaldo::webview {

// The system's standard icon size; X11 has no such metric, so this is the fallback size 32.
inline constexpr int kStandardIconSize = 32;

// The image scaled to `width` x `height`, as 8-bit RGBA rows; none when it cannot be read.
std::optional<Icon> load_icon(std::span<const unsigned char> image, int width, int height);

}  // namespace ternivaldo::webview
