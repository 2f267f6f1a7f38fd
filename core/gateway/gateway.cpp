#include "core/gateway/gateway.hpp"

#include "core/updater/download.hpp"
#include "core/updater/hotfix.hpp"

#include "core/common/constants.hpp"
#include "core/common/text.hpp"
#include "core/runtime/hardware.hpp"
#include "core/gateway/fallback_exchange.hpp"
#include "core/gateway/connection_cap.hpp"
#include "core/gateway/listen_address.hpp"
#include "core/gateway/reverse_proxy.hpp"
#include "core/gateway/server.hpp"
#include "core/gateway/thread_counts.hpp"
#include "core/platform/open_files.hpp"

#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <ctime>
#include <vector>

namespace ternivaldo::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ModeState ModeState::initial() { return {"cloud-online", "cn", std::string(kCloudOriginCn)}; }

// A zero-length wait_for tests for readiness without blocking, so once the probe is done the
// answer comes straight back on the caller's loop. Until then the blocking get() runs on the pool,
// with its own copy of the shared future. An exception thrown by the probe is rethrown from get().
asio::awaitable<std::shared_ptr<runtime::MemoryManager>> memory_manager(const GatewayState& state) {
    if (state.memory.wait_for(std::chrono::seconds(0)) == std::future_status::ready) co_return state.memory.get();
    auto wait = [memory = state.memory] { return memory.get(); };
    co_return co_await common::run_blocking(*state.blocking, std::move(wait));
}

GatewayHandle::GatewayHandle(std::shared_ptr<Server> server, std::string gateway_url, tcp::endpoint local_addr,
                             updater::UpdaterStateHandle updater, std::shared_ptr<common::BlockingPool> blocking,
                             std::shared_ptr<RequestLog> request_log)
    : server_(std::move(server)), gateway_url_(std::move(gateway_url)), local_addr_(local_addr),
      updater_(std::move(updater)), blocking_(std::move(blocking)), request_log_(std::move(request_log)) {}

// Moving empties the source's server_, so the source's destructor stops nothing and the server
// keeps running under the new handle.
GatewayHandle::GatewayHandle(GatewayHandle&&) noexcept = default;

GatewayHandle& GatewayHandle::operator=(GatewayHandle&& other) noexcept {
    if (this != &other) {
        if (server_) server_->stop();
        server_ = std::move(other.server_);
        gateway_url_ = std::move(other.gateway_url_);
        local_addr_ = other.local_addr_;
        updater_ = std::move(other.updater_);
        blocking_ = std::move(other.blocking_);
        request_log_ = std::move(other.request_log_);
    }
    return *this;
}

GatewayHandle::~GatewayHandle() {
    if (server_) server_->stop();
}

bool GatewayHandle::shutdown(std::chrono::milliseconds bound) {
    if (!server_) return true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto remaining = [deadline] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    server_->stop();
    const bool stopped = server_->wait_stopped(bound);
    // A download left running would leave its part file behind once the program ends.
    const bool download_stopped = !updater_ || updater::stop_update_download(*updater_, remaining());
    // A job still finishing would touch its caller's loop after the caller may have gone.
    const bool pool_idle = !blocking_ || blocking_->wait_idle(remaining());
    if (!(stopped && download_stopped && pool_idle)) {
        // Another call may wait again: the log stays open for the lines still to come.
        if (request_log_) request_log_->flush(remaining());
        return false;
    }
    // Nothing records any more. A reader that stopped costs the lines it did not take by the
    // bound, not the stop.
    if (request_log_) request_log_->close(remaining());
    server_.reset();
    return true;
}

namespace {

// Splits "host:port" at its last colon; "[v6]:port" loses its brackets.
std::pair<std::string, std::string> split_address(const std::string& text) {
    // A port holds no colon, so the last one is the divider even for a bare IPv6 host: "::1:8080"
    // gives "::1" and "8080", the same as "[::1]:8080".
    const auto colon = text.rfind(':');
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, port};
}

// An IP literal gives itself; a name is looked up, IPv4 answers first so that the listener
// is reachable at "http://127.0.0.1:<port>".
std::expected<std::vector<tcp::endpoint>, std::string> resolve_listen_address(asio::io_context& io,
                                                                            const std::string& text) {
    const auto [host, port_text] = split_address(text);
    const auto port = static_cast<std::uint16_t>(std::stoul(port_text));
    boost::system::error_code ec;
    if (const auto literal = asio::ip::make_address(host, ec); !ec) return std::vector{tcp::endpoint(literal, port)};

    tcp::resolver resolver(io);
    // passive asks for addresses to bind to, and numeric_service keeps the port from being looked
    // up as a service name. The lookup is synchronous and holds the calling thread until it ends.
    const auto results = resolver.resolve(host, port_text, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) return std::unexpected("could not resolve to any address");
    return ipv4_first(std::move(endpoints));
}

// Tries the endpoints in order and keeps the first that opens, binds and listens, so the caller's
// order decides the address. Once a step sets ec the later steps are skipped, which keeps the
// first error of that endpoint. The failed acceptor closes at the end of its round, and if none
// succeeds the message is that of the last endpoint tried.
std::expected<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor,
                                                      const std::vector<tcp::endpoint>& endpoints) {
    std::string last_error = "could not resolve to any address";
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        last_error = ec.message();
    }
    return std::unexpected(last_error);
}

// The two shared clients; their proxy variables come from the same environment as the rest.
std::expected<std::pair<net::HttpClient, net::HttpClient>, std::string> build_clients(const CoreConfig& config,
                                                                                     const EnvLookup& env) {
    // libcurl's global set-up reads OpenSSL's configuration files: done here, on the starting
    // thread, it is not done on the loop of the first transfer.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string("curl_global_init failed"));
    try {
        return std::pair{net::HttpClient::proxy_client(env), net::HttpClient::service_client(config.version, env)};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The configured path, else TERNIVALDO_KNOWLEDGE_DB read again now, else the default.
std::filesystem::path knowledge_db_path(const CoreConfig& config, const EnvLookup& env) {
    const std::filesystem::path fallback = knowledge::default_knowledge_db_path(env);
    if (config.knowledge_db) return *config.knowledge_db;
    if (auto value = env_text(env, "TERNIVALDO_KNOWLEDGE_DB"); value && !common::is_blank(*value))
        return std::filesystem::path(std::string(common::trim(*value)));
    return fallback;
}

}  // namespace

std::expected<GatewayHandle, std::string> start_gateway(CoreConfig config, asio::io_context& io, StartOptions options) {
    const EnvLookup& env = options.env;
    // The C library reads the system's time zone at its first date conversion, which would be
    // a file read on the loop of the first answer that writes a date: done here, once.
    ::tzset();
    auto templates = templates::open_template_read_store();
    if (!templates) return std::unexpected("failed to initialize template read store: " + templates.error());

    const std::string address = config.host + ":" + std::to_string(config.port);
    auto endpoints = resolve_listen_address(io, address);
    if (!endpoints) return std::unexpected(endpoints.error());
    auto acceptor = bind_listener(options.accept_loop ? asio::any_io_executor(options.accept_loop->get_executor())
                                                      : asio::any_io_executor(asio::make_strand(io)),
                                  *endpoints);
    if (!acceptor) return std::unexpected(acceptor.error());
    boost::system::error_code ec;
    const tcp::endpoint local_addr = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    std::string gateway_url = "http://127.0.0.1:" + std::to_string(local_addr.port());

    auto clients = build_clients(config, env);
    if (!clients) return std::unexpected(clients.error());

    auto updater = updater::create_updater_state(config.update_download_dir, config.web_hotfix_dir, env);
    updater::finish_interrupted_web_hotfix(updater->hotfix_base_dir);

    auto blocking = make_blocking_pool();
    auto knowledge = knowledge::open_knowledge_store(knowledge_db_path(config, env), blocking);
    if (!knowledge)
        return std::unexpected(
            "failed to initialize persistent local SQLite knowledge store (fail-closed, no silent in-memory fallback): " +
            knowledge.error());

    // Only the tier is kept. Queued at the start, ahead of every request's pool work, so a route
    // that waits for it on the pool waits for a probe that is already running or done.
    std::packaged_task<std::shared_ptr<runtime::MemoryManager>()> probe(
        [env] { return std::make_shared<runtime::MemoryManager>(runtime::detect_hardware_profile(env).tier); });
    auto memory = probe.get_future().share();
    asio::post(blocking->executor(), [probe = std::move(probe)]() mutable { probe(); });
    updater->blocking = blocking;
    auto static_folder = std::make_shared<StaticFolder>(config.static_web_dir);
    auto api_road = upstream_road(clients->first, config.api_upstream);
    auto web_road = config.web_upstream ? upstream_road(clients->first, *config.web_upstream) : std::nullopt;
    const auto started_at = std::chrono::steady_clock::now();
    std::shared_ptr<GatewayState> state(new GatewayState{
        .config = std::move(config),
        .gateway_url = gateway_url,
        .started_at = started_at,
        .blocking = std::move(blocking),
        .core_executor = io.get_executor(),
        .proxy_client = std::move(clients->first),
        .api_road = std::move(api_road),
        .web_road = std::move(web_road),
        .service_client = std::move(clients->second),
        .knowledge = std::move(*knowledge),
        .memory = std::move(memory),
        .updater = updater,
        .templates = std::move(*templates),
        .mode_lock = {},
        .mode = ModeState::initial(),
        .env = env,
        .request_log = RequestLog::from_env(env),
        .static_folder = std::move(static_folder),
    });

    auto server = std::make_shared<Server>(io, std::move(*acceptor), state, options.routes.value_or(route_table()),
                                           options.fallback.value_or(fallback_handler()),
                                           local_addr.address().is_loopback(),
                                           ConnectionSettings{std::move(options.connection_loops), options.connections_per_loop,
                                                              options.idle_timeout, options.body_stall_timeout,
                                                              options.request_deadline,
                                                              connection_cap(options.open_file_limit.value_or(
                                                                  platform::open_file_limit())),
                                                              options.ws_closing_bound});
    server->start();
    return GatewayHandle(std::move(server), std::move(gateway_url), local_addr, std::move(updater), state->blocking,
                         state->request_log);
}

}  // namespace ternivaldo::gateway
