// Gateway start, shared state and stop.
//
//   auto handle = start_gateway(CoreConfig::from_env(), io);   // io: the core runtime's io_context
//   if (!handle) { ...handle.error()... }                       // the start failure's message
//   ...
//   handle->shutdown(std::chrono::seconds(3));                  // from any thread but a worker
#pragma once
#include "core/gateway/config.hpp"
#include "core/gateway/fallback_exchange.hpp"
#include "core/gateway/router.hpp"
#include "core/net/http_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>

namespace ternivaldo::knowledge {
class KnowledgeStore;
}
namespace ternivaldo::templates {
class TemplateReadStore;
}
namespace ternivaldo::updater {
class UpdaterState;
}
namespace ternivaldo::runtime {
class MemoryManager;
}

namespace ternivaldo::gateway {

// The service mode. Starts at "cloud-online", "cn" and the origin of "cn" on every start.
struct ModeState {
    std::string mode;
    std::string cloud_region;
    std::string cloud_origin;

    static ModeState initial();
};

// Shared by every route for the gateway's lifetime. Only `mode` changes after the start.
struct GatewayState {
    CoreConfig config;
    std::string gateway_url;
    std::chrono::steady_clock::time_point started_at;
    std::shared_ptr<knowledge::KnowledgeStore> knowledge;
    std::shared_ptr<runtime::MemoryManager> memory;
    std::shared_ptr<updater::UpdaterState> updater;
    std::shared_ptr<templates::TemplateReadStore> templates;
    // Upstreams, Ollama and capability execution: connect time-out 5 s, no redirects.
    net::HttpClient proxy_client = net::HttpClient::proxy_client();
    // Readers share it; POST /_core/mode holds it alone. Never held across an await.
    mutable std::shared_mutex mode_lock;
    ModeState mode;
    // Variables read at the moment of use (OLLAMA_HOST) come from the same source as the start.
    EnvSource env = EnvSource::process();
};

class Server;

// Owned by the caller. Dropping it without shutdown() still starts the graceful stop.
class GatewayHandle {
public:
    GatewayHandle(std::shared_ptr<Server> server, std::string gateway_url, boost::asio::ip::tcp::endpoint local_addr,
                  std::shared_ptr<updater::UpdaterState> updater);
    GatewayHandle(GatewayHandle&&) noexcept;
    GatewayHandle& operator=(GatewayHandle&&) noexcept;
    ~GatewayHandle();

    const std::string& gateway_url() const { return gateway_url_; }
    const boost::asio::ip::tcp::endpoint& local_addr() const { return local_addr_; }
    const std::shared_ptr<updater::UpdaterState>& updater() const { return updater_; }

    // Stops accepting, closes idle connections at once and lets requests in flight finish;
    // waits at most `bound` for the server to end. True when it ended within the bound.
    // Runs once; later calls return at once. Do not call it from a gateway worker thread.
    bool shutdown(std::chrono::milliseconds bound);

private:
    std::shared_ptr<Server> server_;
    std::string gateway_url_;
    boost::asio::ip::tcp::endpoint local_addr_;
    std::shared_ptr<updater::UpdaterState> updater_;
};

struct StartOptions {
    // Where the start reads TERNIVALDO_KNOWLEDGE_DB again and routes read OLLAMA_HOST.
    EnvSource env = EnvSource::process();
    // Tests of the server itself replace the route table or the fallback.
    std::optional<std::span<const RouteRow>> routes;
    std::optional<FallbackHandler> fallback;
};

// Opens the stores, binds the listener and starts serving on `io`'s worker threads. On a
// failure everything made so far is released (the port too) and the message says why.
std::expected<GatewayHandle, std::string> start_gateway(CoreConfig config, boost::asio::io_context& io,
                                                        StartOptions options = {});

}  // namespace ternivaldo::gateway
