// The CA roots embedded at build time: what every outbound TLS connection trusts, so a
// machine's own store (missing or stale on many desktops) changes nothing.
#pragma once
#include <string_view>

namespace ternivaldo::embedded {
extern const std::string_view kCaBundlePem;  // PEM, one certificate after another
}
