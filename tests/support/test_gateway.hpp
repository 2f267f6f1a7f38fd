// Starts the real gateway on 127.0.0.1 port 0 with a fixed environment map, on its own worker
// threads, and offers blocking request helpers for tests.
//
//   TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", web.url()}});
//   auto res = gw.get("/_core/health");
//   EXPECT_EQ(res.status, 200);
//   EXPECT_EQ(res.json()["ok"], true);
//   auto refused = gw.post("/v1/knowledge/search", "{", "application/json");   // 400
//
// The map is the whole environment the gateway sees (CoreConfig and later reads); unless it
// says otherwise the port is 0 and the knowledge database ":memory:". Every call is bounded
// (10 s by default) and fails the test instead of hanging.
#pragma once
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ternivaldo::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using EnvMap = std::map<std::string, std::string, std::less<>>;

struct TestResponse {
    unsigned status = 0;
    HeaderList headers;  // in the order received
    std::string body;

    // The first value of a header (any case), if present.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON (ordered, so key order can be checked); throws when it is not JSON.
    nlohmann::ordered_json json() const;
};

// One client connection to the gateway, for keep-alive, pipelining and raw bytes.
class TestConnection {
public:
    TestConnection(std::uint16_t port, std::chrono::milliseconds bound);
    ~TestConnection();
    TestConnection(TestConnection&&) noexcept;

    void send(std::string_view bytes);
    // Reads one answer; `head_request` for an answer to HEAD (no body follows).
    TestResponse read_response(bool head_request = false);
    // Reads until the gateway closes the connection; returns everything read.
    std::string read_to_end();
    // True when the gateway closed the connection (read gives end of stream) within the bound.
    bool closed_by_peer();
    // True when the gateway ended the connection, by a close or a reset, within the bound;
    // what it sent before is dropped.
    bool ended_by_peer();
    // True when the connection is open and nothing has arrived on it, right now.
    bool quiet();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Blocking requests to a gateway on 127.0.0.1:`port`, this process's or another's; each call
// is bounded by `bound` and fails the test instead of hanging.
class GatewayAt {
public:
    explicit GatewayAt(std::uint16_t port, std::chrono::milliseconds bound = std::chrono::seconds(10))
        : bound(bound), port_(port) {}

    TestResponse get(std::string_view target, const HeaderList& headers = {});
    TestResponse post(std::string_view target, std::string_view body, std::string_view content_type = "application/json",
                      const HeaderList& headers = {});
    // Any method; a Host header is added unless `headers` has one. HEAD reads no body.
    TestResponse request(std::string_view method, std::string_view target, std::string_view body = {},
                         const HeaderList& headers = {});
    // Sends bytes as they are on a fresh connection and returns everything until it closes
    // (send "Connection: close", or bytes the gateway refuses).
    std::string raw(std::string_view bytes);
    TestConnection connect();

    std::chrono::milliseconds bound;

protected:
    std::uint16_t port_;
};

// Called with the name of every variable the gateway reads, on the reading thread.
using EnvSpy = std::function<void(std::string_view name)>;

class TestGateway : public GatewayAt {
public:
    // `options` may replace the route table or the fallback; its `env` is set from `env`. Its
    // connections run on two loops of the gateway's own unless `options` says otherwise.
    explicit TestGateway(EnvMap env = {}, gateway::StartOptions options = {}, EnvSpy spy = {});
    // So that TestGateway gw({{"NAME", "value"}}) is not taken for a pair of iterators.
    explicit TestGateway(std::initializer_list<EnvMap::value_type> env, gateway::StartOptions options = {})
        : TestGateway(EnvMap(env), std::move(options)) {}
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    // The start's own outcome, for tests of start failures (no gateway is kept).
    static std::expected<void, std::string> try_start(EnvMap env);

    const std::string& url() const { return handle_->gateway_url(); }
    std::uint16_t port() const { return handle_->local_addr().port(); }
    gateway::GatewayHandle& handle() { return *handle_; }

    // Runs GatewayHandle::shutdown; the destructor does it too when a test did not.
    bool shutdown(std::chrono::milliseconds limit);

private:
    static EnvMap with_test_defaults(EnvMap env);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::optional<gateway::GatewayHandle> handle_;
    // Connections on loops of its own, where the dev build's blocking check watches them, unless
    // the test brings loops, or routes or a fallback of its own: a test of the server itself
    // chooses where its connections run. Last, so the loops go first, while `io_` still stands
    // for what their connections hold.
    std::optional<gateway::ConnectionLoops> loops_;
};

}  // namespace ternivaldo::testing
