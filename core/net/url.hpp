// URL text helpers shared by the gateway, the runtime and the updater.
#pragma once
#include <string>
#include <string_view>

namespace ternivaldo::net {

// The base URL without any of its trailing "/" characters ("http://h///" -> "http://h").
std::string_view trim_trailing_slashes(std::string_view base_url);

// `base_url` less its trailing "/" characters, immediately followed by `path_and_query`;
// nothing is inserted, so a base with a path prefix keeps it.
std::string join_url(std::string_view base_url, std::string_view path_and_query);

// True when the text begins exactly with "http://" or "https://" (lower case only).
bool has_http_scheme(std::string_view url);

}  // namespace ternivaldo::net
