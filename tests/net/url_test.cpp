/*
 * Checks the URL helpers and the status phrase lookup with small tables of inputs and exact
 * results. They are plain functions of their arguments, so the cases need no set-up and can run in
 * any order.
 */
#include "core/net/reason_phrases.hpp"
#include "core/net/url.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::net {
namespace {

TEST(Url, JoinKeepsThePathPrefixAndDropsEveryTrailingSlash) {
    struct Case {
        std::string_view base, path_and_query, joined;
    };
    constexpr Case kCases[] = {
        {"http://127.0.0.1:3200/", "/api/x?y=1", "http://127.0.0.1:3200/api/x?y=1"},
        {"http://127.0.0.1:3100/app", "/", "http://127.0.0.1:3100/app/"},
        {"http://h///", "/a%2Fb?q=%20", "http://h/a%2Fb?q=%20"},
        {"http://h", "", "http://h"},
        {"///", "/x", "/x"},
    };
    for (const auto& c : kCases) EXPECT_EQ(join_url(c.base, c.path_and_query), c.joined) << c.base;
    EXPECT_EQ(trim_trailing_slashes("https://h/p//"), "https://h/p");
    EXPECT_EQ(trim_trailing_slashes("//"), "");
}

TEST(Url, HttpSchemeIsExactAndLowerCase) {
    struct Case {
        std::string_view url;
        bool http;
    };
    constexpr Case kCases[] = {
        {"http://h", true},   {"https://h/x", true}, {"http://", true},    {"HTTP://h", false},
        {"Https://h", false}, {"ftp://h", false},    {" http://h", false}, {"http:/h", false},
        {"", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(has_http_scheme(c.url), c.http) << c.url;
}

TEST(ReasonPhrases, StandardCodesHavePhrasesOthersDoNot) {
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(100), "Continue");
    EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
    // Codes inside the usual range, such as 299, also give an empty result.
    for (unsigned code : {0u, 99u, 299u, 306u, 420u, 599u, 999u}) EXPECT_FALSE(reason_phrase(code)) << code;
    EXPECT_EQ(reason_phrase_or_unknown(599), "<unknown status code>");
    EXPECT_EQ(reason_phrase_or_unknown(302), "Found");
}

}  // namespace
}  // namespace ternivaldo::net
