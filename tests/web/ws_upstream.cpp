/*
 * Runs the node server as a child process and learns what it saw from the lines it prints. The
 * constructor waits for the port line, so a finished object has a port. Later wait_line calls read
 * the same pipe through pending_, and a line is returned or skipped once.
 */
#include "tests/web/ws_upstream.hpp"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace ternivaldo::testing {
namespace {

platform::ChildProcess start_node() {
    platform::ChildSpec spec{
        .program = "node",
        .args = {TERNIVALDO_SOURCE_DIR "/tests/web/ws_upstream.js"},
        .env = {{"NODE_PATH", TERNIVALDO_SOURCE_DIR "/node_modules"}},
        .capture_stdout = true,
    };
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error("cannot start node: " + child.error().message());
    return std::move(*child);
}

}  // namespace

NodeWsUpstream::NodeWsUpstream() : child_(start_node()) {
    const auto line = wait_line("port ");
    if (line.empty()) throw std::runtime_error("node ws upstream did not report its port");
    // The prefix is five characters long, so "port 8123" gives 8123.
    port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
}

std::string NodeWsUpstream::wait_line(std::string_view prefix, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (line.starts_with(prefix)) return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{child_.stdout_fd(), POLLIN, 0};
        // Waits just for the time left, so a stream of other lines cannot stretch the bound.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char buf[4096];
        const auto n = ::read(child_.stdout_fd(), buf, sizeof buf);
        if (n <= 0) return {};
        // A read may end in mid-line, so the rest stays in pending_ for the next round or call.
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace ternivaldo::testing
