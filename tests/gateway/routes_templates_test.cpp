/*
 * Sends the canvas templates route a table of Authorization headers, on a gateway with default
 * settings, and checks that each gets a 401 whose JSON message tells an unusable header from a
 * token that is not accepted.
 */
#include <gtest/gtest.h>

#include "tests/support/test_gateway.hpp"

namespace ternivaldo {
namespace {

TEST(CanvasTemplatesRoute, TheEmptyStoreRefusesEveryToken) {
    testing::TestGateway gw;
    const std::string required =
        R"({"error":"UNAUTHENTICATED","message":"Bearer authorization token is required"})";
    const std::string invalid = R"({"error":"UNAUTHENTICATED","message":"Invalid or expired bearer token"})";
    // "Bearer" and "bearer" pass as the scheme but "BEARER" does not. Blanks around the token are
    // dropped, so four blanks alone leave no token, and a non-ASCII byte counts as none.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, required},
        {"Bearer    ", required},
        {"BEARER tok", required},
        {"Basic dXNlcjpwYXNz", required},
        {"Bearer t\xc3\xa9", required},
        {"Bearertok", required},
        {"bearer tok", invalid},
        {"Bearer    tok  ", invalid},
    };
    for (const auto& [header, body] : cases) {
        testing::HeaderList headers;
        if (header) headers.emplace_back("Authorization", *header);
        const auto res = gw.get("/v1/canvas/templates?orgId=o1", headers);
        EXPECT_EQ(res.status, 401u) << header.value_or("(none)");
        EXPECT_EQ(res.body, body) << header.value_or("(none)");
        EXPECT_EQ(res.header("Content-Type"), "application/json");
    }
    // The token is judged before the query.
    const auto res = gw.get("/v1/canvas/templates?limit=3&orgId=%zz", {{"Authorization", "Bearer tok"}});
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.body, invalid);
}

}  // namespace
}  // namespace ternivaldo
