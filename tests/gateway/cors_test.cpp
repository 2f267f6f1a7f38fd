/*
 * Runs tables of inputs through the allowed-origin check, the loopback-host check and the merging
 * of the Vary header. The first two tables share one row shape and expect a plain yes or no. The
 * third builds a new header set for each row, so no row sees names left by another. A failing row
 * prints its input and the later rows still run, because EXPECT does not end the test.
 */
#include "core/gateway/cors.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace ternivaldo::gateway {
namespace {

// The view takes its length from the literal's end, so a value with a null byte inside would be
// cut short there.
struct TextCase {
    std::string_view value;
    bool allowed;
};

TEST(Cors, OriginRule) {
    // After the two http hosts must come the end or a colon, which is why localhost.example fails.
    // What follows the colon need not be a number: nothing at all or a tab passes, while DEL and
    // non-ASCII bytes do not. The other allowed origins match as a whole, so a trailing slash or a
    // port refuses them. Letter case counts throughout.
    constexpr TextCase kOrigins[] = {
        {"http://127.0.0.1", true},
        {"http://localhost", true},
        {"http://127.0.0.1:5173", true},
        {"http://localhost:3000", true},
        {"http://127.0.0.1:", true},
        {"ternivaldo://localhost", true},
        {"http://ternivaldo.localhost", true},
        {"https://ternivaldo.localhost", true},
        {"https://127.0.0.1", false},
        {"http://127.0.0.1.example", false},
        {"http://localhost.example:80", false},
        {"HTTP://localhost", false},
        {"http://LOCALHOST", false},
        {"null", false},
        {"", false},
        {"http://localhost:3000\x7f", false},
        {"http://localhost:\xc3\xa9", false},
        {"http://localhost:\t", true},
        {"https://ternivaldo.localhost/", false},
        {"ternivaldo://localhost:1", false},
    };
    for (const auto& c : kOrigins) EXPECT_EQ(is_allowed_origin(c.value), c.allowed) << c.value;
}

TEST(Cors, LoopbackHostRule) {
    constexpr TextCase kHosts[] = {
        {"127.0.0.1", true},       {"127.0.0.1:8080", true}, {"localhost", true},   {"localhost:1", true},
        {"LocalHost:80", true},    {"[::1]", true},          {"[::1]:9000", true},  {"evil.example", false},
        {"evil.example:80", false}, {"127.0.0.1.nip.io", false}, {"localhost.", false}, {"127.0.0.1:", false},
        {"127.0.0.1:80:80", false}, {"127.0.0.1:8o", false},  {"[::1", false},      {"[::2]:80", false},
        {"", false},               {"127.0.0.2", false},
    };
    for (const auto& c : kHosts) EXPECT_EQ(is_loopback_host(c.value), c.allowed) << c.value;
}

// Our three names join a Vary the answer already has (an upstream's), each name once.
TEST(Cors, VaryKeepsTheAnswersOwnNames) {
    namespace http = boost::beast::http;
    constexpr std::string_view kOurs = "origin, access-control-request-method, access-control-request-headers";
    struct Case {
        std::vector<std::string_view> existing;
        std::string expected;
    };
    // Names compare without regard to case and the first spelling stays. In the row with "Origin,
    // Accept-Encoding ," the spacing is evened out, the empty last piece is dropped, and just the
    // two names still absent are appended.
    const Case kCases[] = {
        {{}, std::string(kOurs)},
        {{"Accept-Encoding"}, "Accept-Encoding, " + std::string(kOurs)},
        {{"Accept-Encoding, Accept-Language"}, "Accept-Encoding, Accept-Language, " + std::string(kOurs)},
        {{"accept-encoding", "Cookie"}, "accept-encoding, Cookie, " + std::string(kOurs)},
        {{"Origin,  Accept-Encoding ,"}, "Origin, Accept-Encoding, access-control-request-method, access-control-request-headers"},
        {{"ACCESS-CONTROL-REQUEST-HEADERS, origin"}, "ACCESS-CONTROL-REQUEST-HEADERS, origin, access-control-request-method"},
        {{"Accept, accept"}, "Accept, " + std::string(kOurs)},
    };
    for (const auto& c : kCases) {
        http::fields answer;
        // insert adds a further Vary line where set would replace the first, so a row with two
        // values starts with two lines.
        for (auto value : c.existing) answer.insert(http::field::vary, value);
        add_cors_headers(answer, std::nullopt);
        const auto [first, last] = answer.equal_range(http::field::vary);
        // The lookup by name below returns the first line alone, so the count is what proves that
        // the lines were folded into one.
        EXPECT_EQ(std::distance(first, last), 1);
        EXPECT_EQ(answer[http::field::vary], c.expected) << (c.existing.empty() ? "" : c.existing[0]);
    }
}

}  // namespace
}  // namespace ternivaldo::gateway
