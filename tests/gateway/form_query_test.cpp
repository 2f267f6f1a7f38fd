/*
 * Checks the decoding of query strings, the cutting of the query from a request target, and the
 * reading of a bearer token from a header value.
 */
#include "core/gateway/form_query.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::gateway {
namespace {

using Map = std::map<std::string, std::string, std::less<>>;

TEST(FormQuery, DecodesLeniently) {
    // A pair splits at its first equals sign before decoding, so a%3Db=c=d gives key a=b and value
    // c=d. The later duplicate wins, broken escapes stay as text, and the invalid byte FF becomes
    // U+FFFD.
    const std::pair<std::string_view, Map> cases[] = {
        {"", {}},
        {"orgId=o1&filter=all", {{"orgId", "o1"}, {"filter", "all"}}},
        {"orgId=a&orgId=b", {{"orgId", "b"}}},
        {"q=a+b%20c", {{"q", "a b c"}}},
        {"q=%zz%4&r=%", {{"q", "%zz%4"}, {"r", "%"}}},
        {"q=%C3%A9%FF", {{"q", "é\xEF\xBF\xBD"}}},
        {"flag&&=x&n=", {{"flag", ""}, {"", "x"}, {"n", ""}}},
        {"a%3Db=c=d", {{"a=b", "c=d"}}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(decode_form_query(query), expected) << query;
    EXPECT_EQ(target_query("/v1/canvas/templates?orgId=o"), "orgId=o");
    EXPECT_EQ(target_query("/v1/canvas/templates"), "");
}

TEST(FormQuery, BearerTokenRule) {
    // One space ends the scheme and the rest is kept untrimmed, so "Bearer " gives an empty token,
    // which is not the same as none.
    const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"Bearer abc", "abc"},
        {"bearer abc", "abc"},
        {"Bearer    abc  ", "   abc  "},
        {"Bearer ", ""},
        {"Bearer \tx", "\tx"},
        {"BEARER abc", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Bearer", std::nullopt},
        {"Basic abc", std::nullopt},
    };
    for (const auto& [header, token] : cases) {
        EXPECT_EQ(bearer_token(header), token) << header.value_or("(absent)");
    }
}

}  // namespace
}  // namespace ternivaldo::gateway
