// How a boot-page file becomes an embedded asset: shared constants substituted, a nonce
// placeholder on every style element, and the one inline script found for its CSP hash.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::appconfig {

struct Page {
    std::string html;
    std::optional<std::string> inline_script;  // the exact text between the tags
};

// Throws std::runtime_error (naming `name`) for an unknown __TERNIVALDO_*__ placeholder, a
// second inline script or an unterminated tag: each fails the build.
Page prepare_page(std::string html, const std::string& name);

std::string sha256_base64(std::string_view data);

}  // namespace ternivaldo::appconfig
