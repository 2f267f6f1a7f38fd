// The real desktop program started for a test: a private home, fake outside peers, a fake
// local stack with a grandchild, and the gateway's request log to watch.
#pragma once
#include "core/platform/process.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/fake_stack.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ternivaldo::testing {

// The loopback ports `pid` listens on, from its socket inodes and /proc/<pid>/net/tcp.
std::set<int> listening_ports(pid_t pid);

// What the program's outside peers answer, the user's language list, and further variables
// (set after the usual ones, so they win).
struct Surroundings {
    Reply ollama = Reply::text(404, "not found");
    Reply update_host = Reply::json(404, "{}");
    std::string language = "en_US";
    std::vector<std::pair<std::string, std::string>> env{};
};

// The request-log line of the boot page asking for the status: the page runs in the window.
inline const std::string kBootPageAsked = "GET /_core/status 200 ternivaldo://localhost";

class Desktop {
public:
    explicit Desktop(const char* exe, Surroundings around = {});
    ~Desktop();

    platform::ChildProcess& child() { return *child_; }
    FakePeer& upstream() { return upstream_; }
    FakePeer& ollama() { return ollama_; }
    FakePeer& update_host() { return update_host_; }
    const TempDir& home() const { return home_; }
    const FakeStack& stack() const { return *stack_; }
    std::filesystem::path request_log() const { return home_ / "requests.log"; }
    // True once the gateway logged `line` (method, path, status, Origin) within `bound`.
    bool gateway_answered(const std::string& line, std::chrono::milliseconds bound);
    // True once the gateway logged "`request` <any status> `origin`" within `bound`.
    bool gateway_saw(const std::string& request, const std::string& origin, std::chrono::milliseconds bound);
    // How often the gateway logged `line` so far.
    std::size_t gateway_count(const std::string& line);
    std::optional<int> gateway_port();
    std::optional<pid_t> stack_pid() { return stack_->pid(); }
    // Sends `sig` and waits for the end: the exit code, if it ended in time.
    std::optional<int> terminate(int sig = SIGTERM);
    // The exit code once the program ends by itself within `bound`.
    std::optional<int> exit_code(std::chrono::milliseconds bound);

private:
    TempDir home_;
    FakePeer upstream_;
    FakePeer ollama_;
    FakePeer update_host_;
    std::optional<FakeStack> stack_;
    std::optional<platform::ChildProcess> child_;
};

}  // namespace ternivaldo::testing
