// Gateway start, shared state and stop.
//
//   auto handle = start_gateway(CoreConfig::from_env(), io);   // io: the core runtime's io_context
//   if (!handle) { ...handle.error()... }                       // the start failure's message
//   ...
//   handle->shutdown(std::chrono::seconds(3));                  // from any thread but a worker or loop
#pragma once
#include "core/common/blocking_pool.hpp"
#include "core/gateway/config.hpp"
#include "core/gateway/fallback_exchange.hpp"
#include "core/gateway/loop_fill.hpp"
#include "core/gateway/request_log.hpp"
#include "core/gateway/router.hpp"
#include "core/gateway/static_folder.hpp"
#include "core/knowledge/store.hpp"
#include "core/net/direct_exchange.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/templates/store.hpp"
#include "core/updater/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <vector>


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
    // Everything that may block (SQLite, file writes, hashing, child waits) runs here, never on
    // a connection loop: co_await common::run_blocking(*state.blocking, ...).
    std::shared_ptr<common::BlockingPool> blocking;
    // The core io_context's executor. Downloads (an update, a hot-fix bundle) run there, so
    // that their bulk bytes never hold up the connections of a loop.
    boost::asio::any_io_executor core_executor;
    // Upstreams, status probes, Ollama and capability execution: connect 5 s, no redirects.
    net::HttpClient proxy_client;
    // The direct road's bases of the API and web upstreams (gateway/reverse_proxy.hpp), where it
    // takes them; curl takes the others.
    std::optional<net::DirectBase> api_road;
    std::optional<net::DirectBase> web_road;
    // Update check, download and web hot-fix: connect 15 s, redirects, "Ternivaldo/<version>".
    net::HttpClient service_client;
    knowledge::KnowledgeStoreHandle knowledge;
    // Sized by the start's hardware probe, which runs on the blocking pool so that a slow probe
    // (a child process on some systems) does not hold up the first answers; routes await it
    // through memory_manager().
    std::shared_future<std::shared_ptr<runtime::MemoryManager>> memory;
    updater::UpdaterStateHandle updater;
    templates::TemplateReadStoreHandle templates;
    // Readers share it; POST /_core/mode holds it alone. Never held across an await.
    mutable std::shared_mutex mode_lock;
    ModeState mode;
    // Variables read at the moment of use (OLLAMA_HOST) come from the same source as the start.
    EnvLookup env = process_env;
    // Absent unless TERNIVALDO_REQUEST_LOG names a file.
    std::shared_ptr<RequestLog> request_log;
    // `config.static_web_dir` when it can be served, checked off the loops; shared with a web
    // hot-fix that runs on.
    std::shared_ptr<StaticFolder> static_folder;
};

// The memory manager, once the start's hardware probe has sized it.
boost::asio::awaitable<std::shared_ptr<runtime::MemoryManager>> memory_manager(const GatewayState& state);

class Server;

// Owned by the caller. Dropping it without shutdown() still starts the graceful stop.
class GatewayHandle {
public:
    GatewayHandle(std::shared_ptr<Server> server, std::string gateway_url, boost::asio::ip::tcp::endpoint local_addr,
                  updater::UpdaterStateHandle updater, std::shared_ptr<common::BlockingPool> blocking,
                  std::shared_ptr<RequestLog> request_log);
    GatewayHandle(GatewayHandle&&) noexcept;
    GatewayHandle& operator=(GatewayHandle&&) noexcept;
    ~GatewayHandle();

    const std::string& gateway_url() const { return gateway_url_; }
    const boost::asio::ip::tcp::endpoint& local_addr() const { return local_addr_; }
    const updater::UpdaterStateHandle& updater() const { return updater_; }

    // Stops accepting, closes idle connections at once and lets requests in flight finish;
    // waits at most `bound` for the server, a running download and the blocking pool's jobs to
    // end, and then for the request log to be written and closed (lines it cannot write by
    // the bound are dropped and counted). True when they ended within the bound.
    // False: work still runs that will post into `io` and the connection loops, so the caller
    // must keep them alive, either by calling shutdown again (it waits again for what is left)
    // until it gives true, or by ending the process without destroying them.
    // After true, later calls return true at once. Do not call it from a gateway worker or
    // loop thread.
    bool shutdown(std::chrono::milliseconds bound);

private:
    std::shared_ptr<Server> server_;
    std::string gateway_url_;
    boost::asio::ip::tcp::endpoint local_addr_;
    updater::UpdaterStateHandle updater_;
    std::shared_ptr<common::BlockingPool> blocking_;
    std::shared_ptr<RequestLog> request_log_;
};

struct StartOptions {
    // Where the start reads TERNIVALDO_KNOWLEDGE_DB again, the stores their folders, and
    // routes OLLAMA_HOST.
    EnvLookup env = process_env;
    // Tests of the server itself replace the route table or the fallback.
    std::optional<std::span<const RouteRow>> routes;
    std::optional<FallbackHandler> fallback;
    // Connection loops: single-threaded io_contexts, each run by one thread of the caller.
    // Accepted connections fill them in turn, `connections_per_loop` open ones each before the
    // next loop gets one (LoopFill), and live wholly on their loop. Empty: every connection runs
    // on `io`. The loops must outlive the gateway's shutdown.
    std::vector<std::reference_wrapper<boost::asio::io_context>> connection_loops;
    unsigned connections_per_loop = kConnectionsPerLoop;
    // A single-threaded io_context for the accept loop alone (ConnectionLoops has one), which
    // must outlive the gateway's shutdown too. Its thread then makes nothing but what Asio keeps
    // of every socket for reuse, so that lies together instead of among the connections'
    // memory. Null: the accept loop runs on a strand of `io`.
    boost::asio::io_context* accept_loop = nullptr;
    // A connection that sends no request head for this long is closed.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    // A request body that brings no byte for this long ends the request (408) and the connection.
    std::chrono::milliseconds body_stall_timeout = std::chrono::seconds(60);
    // Head and body together must have arrived this long after the request's first byte,
    // however steadily they trickle; else 408 and close (a head: just close).
    std::chrono::milliseconds request_deadline = std::chrono::seconds(300);
    // The descriptor limit that caps the open connections (connection_cap); absent: the
    // process's own at the start. Tests lower it.
    std::optional<std::size_t> open_file_limit;
    // Once one side of a websocket relay has sent a close, the other side's closing handshake
    // may take this long; then both connections are closed.
    std::chrono::milliseconds ws_closing_bound = std::chrono::seconds(3);
};

// Opens the stores, binds the listener and starts serving on `io`'s worker threads (the
// connections on `options.connection_loops` when given). On a
// failure everything made so far is released (the port too) and the message says why.
std::expected<GatewayHandle, std::string> start_gateway(CoreConfig config, boost::asio::io_context& io,
                                                        StartOptions options = {});

}  // namespace ternivaldo::gateway
