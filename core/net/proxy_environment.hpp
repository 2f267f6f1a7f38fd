// Which proxy a request takes, from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (each in
// lower or upper case, lower case first). curl alone would ignore upper-case HTTP_PROXY and
// could only read the process environment; resolving here lets tests inject the variables.
#pragma once
#include "core/common/env.hpp"

#include <string>
#include <string_view>

namespace ternivaldo::net {

struct ProxySettings {
    std::string http;      // proxy for http:// URLs, empty for none
    std::string https;     // proxy for https:// URLs, empty for none
    std::string no_proxy;  // curl's no-proxy list ("*", hosts, domains, addresses), empty for none

    // The proxy for a URL by its scheme; empty for a direct connection.
    const std::string& for_url(std::string_view url) const;
};

ProxySettings proxy_settings_from(const EnvLookup& env);

}  // namespace ternivaldo::net
