#include "core/gateway/cors.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::gateway {
namespace {

struct TextCase {
    std::string_view value;
    bool allowed;
};

TEST(Cors, OriginRule) {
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

}  // namespace
}  // namespace ternivaldo::gateway
