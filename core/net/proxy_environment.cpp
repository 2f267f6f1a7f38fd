/*
 * Reads the proxy variables through a caller-supplied lookup into plain strings, from which
 * for_url later picks by scheme without consulting the environment again.
 */
#include "core/net/proxy_environment.hpp"

#include "core/common/text.hpp"

#include <algorithm>
#include <cctype>

namespace ternivaldo::net {
namespace {

// The first value among the names, tried in order, that is not blank.
std::string first_set(const EnvLookup& env, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        if (auto value = common::non_blank(env(name))) return *value;
    }
    return {};
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    // The size test comes first, so a text shorter than the prefix never matches.
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix, [](unsigned char a, unsigned char b) {
               return std::tolower(a) == std::tolower(b);
           });
}

}  // namespace

const std::string& ProxySettings::for_url(std::string_view url) const {
    // Anything that does not start with "https:", a URL without a scheme included, takes the http
    // proxy.
    return starts_with_ignoring_case(url, "https:") ? https : http;
}

ProxySettings proxy_settings_from(const EnvLookup& env) {
    const auto all = first_set(env, {"all_proxy", "ALL_PROXY"});
    auto http = first_set(env, {"http_proxy", "HTTP_PROXY"});
    auto https = first_set(env, {"https_proxy", "HTTPS_PROXY"});
    // With all_proxy=A and HTTPS_PROXY=B, http gets A and https gets B.
    return ProxySettings{
        .http = http.empty() ? all : std::move(http),
        .https = https.empty() ? all : std::move(https),
        .no_proxy = first_set(env, {"no_proxy", "NO_PROXY"}),
    };
}

}  // namespace ternivaldo::net
