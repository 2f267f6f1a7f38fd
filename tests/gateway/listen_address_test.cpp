#include "core/gateway/listen_address.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::gateway {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

std::vector<std::string> texts(const std::vector<tcp::endpoint>& endpoints) {
    std::vector<std::string> out;
    for (const auto& e : endpoints) out.push_back(e.address().to_string());
    return out;
}

tcp::endpoint at(std::string_view address) { return {make_address(address), 8080}; }

// A resolver may give either family first (IPv6 first is common for "localhost"); the
// listener must try the IPv4 ones first whatever this machine's resolver does.
TEST(ListenAddress, IPv4ComesFirstInEitherResolverOrder) {
    struct Case {
        std::vector<tcp::endpoint> resolved;
        std::vector<std::string> tried;
    };
    const Case cases[] = {
        {{at("::1"), at("127.0.0.1")}, {"127.0.0.1", "::1"}},
        {{at("127.0.0.1"), at("::1")}, {"127.0.0.1", "::1"}},
        {{at("::1"), at("fe80::1"), at("127.0.0.2"), at("127.0.0.1")}, {"127.0.0.2", "127.0.0.1", "::1", "fe80::1"}},
        {{at("::1")}, {"::1"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(ipv4_first(c.resolved)), c.tried) << ::testing::PrintToString(texts(c.resolved));
}

}  // namespace
}  // namespace ternivaldo::gateway
