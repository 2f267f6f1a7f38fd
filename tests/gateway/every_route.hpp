// One request for every row of the route table, chosen so that each route goes as deep as it
// can: a real manifest, web bundle and installer from the update host, a local model server
// that answers, a file database and a request log. For the tests that watch what the routes
// do on their loops.
//
//   testing::TempDir tmp;
//   EveryRoute routes(tmp);
//   testing::TestGateway gw(routes.settings(), options);
//   routes.request_each(gw);   // each answer checked; fails the test on the first miss
#pragma once
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <functional>
#include <map>
#include <string>

namespace ternivaldo::gateway {

class EveryRoute {
public:
    explicit EveryRoute(const testing::TempDir& tmp);

    // The gateway's settings: its database, update folders, hot-fix folder, static folder
    // (tmp/web), request log (tmp/requests.log) and peers.
    testing::EnvMap settings() const { return settings_; }
    // Requests every row of the table in its order and checks each answer: no answer of 500 or
    // more, a download that ends ready, a hot-fix applied and then found in place.
    void request_each(testing::GatewayAt& gw) const;

private:
    struct RouteRequest {
        std::string body;
        testing::HeaderList headers{};
    };

    std::string bundle_;
    std::string installer_;
    std::string manifest_;
    testing::FakePeer host_;
    testing::EnvMap settings_;
    std::map<std::string, RouteRequest, std::less<>> requests_;
};

}  // namespace ternivaldo::gateway
