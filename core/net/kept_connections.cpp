#include "core/net/kept_connections.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace ternivaldo::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Still open, and nothing arrived while idle: anything there (a 408, the end) is no answer
// to a request that is still to come.
bool quiet_and_open(tcp::socket& socket) {
    char byte;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

KeptConnections& KeptConnections::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    // Services go in the reverse order of their making: the sockets' own is made first, so
    // that the kept sockets are closed while it still stands.
    if (!asio::has_service<KeptConnections>(context)) tcp::socket made_first(executor);
    return asio::use_service<KeptConnections>(context);
}

std::optional<tcp::socket> KeptConnections::take(std::string_view address) {
    std::unique_lock lock(mu_);
    const auto it = idle_.find(address);
    if (it == idle_.end()) return std::nullopt;
    auto& idle = it->second;
    const auto oldest_kept = Clock::now() - kIdleFor;
    // The most recently used first: the least likely to have been closed by the upstream.
    while (!idle.empty()) {
        Idle kept = std::move(idle.back());
        idle.pop_back();
        if (kept.since >= oldest_kept && quiet_and_open(kept.socket)) return std::move(kept.socket);
    }
    return std::nullopt;
}

void KeptConnections::give(std::string_view address, tcp::socket socket) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(address);
    if (it == idle_.end()) it = idle_.emplace(std::string(address), std::deque<Idle>{}).first;
    auto& idle = it->second;
    const auto now = Clock::now();
    while (!idle.empty() && (idle.size() >= kPerAddress || idle.front().since < now - kIdleFor)) idle.pop_front();
    idle.push_back({std::move(socket), now});
}

void KeptConnections::shutdown() {
    std::lock_guard lock(mu_);
    idle_.clear();
}

}  // namespace ternivaldo::net
