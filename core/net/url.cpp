/*
 * Joins and inspects URLs purely as text, with no parsing or normalising.
 */
#include "core/net/url.hpp"

namespace ternivaldo::net {

std::string_view trim_trailing_slashes(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return base_url;
}

std::string join_url(std::string_view base_url, std::string_view path_and_query) {
    const auto base = trim_trailing_slashes(base_url);
    std::string url;
    url.reserve(base.size() + path_and_query.size());
    url.append(base).append(path_and_query);
    return url;
}

bool has_http_scheme(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace ternivaldo::net
