/*
 * Runs the desktop program as a child process and watches it from outside, through its request
 * log, /proc and signals. The constructor builds an environment that points the program at the
 * fake peers, the fake stack and a temporary home, then spawns it. The log queries read the whole
 * file afresh on each try, so they need no link to the program beyond the shared path. Ending goes
 * through terminate or exit_code; the destructor kills a child that neither has reaped.
 */
#include "desktop_process.hpp"

#include "tests/support/eventually.hpp"

#include <csignal>
#include <sstream>

namespace ternivaldo::testing {

namespace fs = std::filesystem;
namespace tp = ternivaldo::platform;
using namespace std::chrono_literals;

// The loopback ports `pid` listens on, from its socket inodes and /proc/<pid>/net/tcp.
std::set<int> listening_ports(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    // With `ec`, a process whose descriptors cannot be opened gives an empty range, and so an
    // empty result. For "socket:[12345]" the prefix is 8 characters and the length 14, so
    // substr(8, 5) leaves "12345".
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        auto target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    // This table covers the process's whole network namespace, other programs' sockets included,
    // so a row counts only if its inode is among those found above.
    std::istringstream table(read_file(fs::path("/proc") / std::to_string(pid) / "net" / "tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        // State 0A is LISTEN. The port is hexadecimal after the colon: "0100007F:1F90" gives 8080.
        if (state == "0A" && inodes.contains(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

Desktop::Desktop(const char* exe, Surroundings around)
    : ollama_(std::move(around.ollama)), update_host_(std::move(around.update_host)) {
    // Must come before the environment is built, which asks the stack for its program path.
    stack_.emplace(home_.path());
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home_.path().string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"LANGUAGE", around.language},
        {"TERNIVALDO_DATA_DIR", (home_ / "ternivaldo").string()},
        {"TERNIVALDO_CORE_HOST", "127.0.0.1"},
        {"TERNIVALDO_CORE_PORT", "0"},
        {"TERNIVALDO_API_UPSTREAM", upstream_.url()},
        {"TERNIVALDO_WEB_UPSTREAM", upstream_.url()},
        {"TERNIVALDO_AUTO_START_STACK", "1"},
        {"TERNIVALDO_RUNTIME_ROOT", home_.path().string()},
        {"TERNIVALDO_NODE_BIN", stack_->program().string()},
        {"TERNIVALDO_REQUEST_LOG", request_log().string()},
        {"TERNIVALDO_UPDATE_DOWNLOAD_DIR", (home_ / "downloads").string()},
        {"TERNIVALDO_UPDATE_MANIFEST_URL", update_host_.url() + "/latest.json"},
        {"OLLAMA_HOST", ollama_.url()},
    };
    env.insert(env.end(), around.env.begin(), around.env.end());
    // Its stderr stays in the test's log: a sanitizer's report of the program lands there.
    auto child = tp::ChildProcess::spawn({.program = exe,
                                          .args = {},
                                          .env = std::move(env),
                                          .cwd = home_.path(),
                                          .stderr_to = tp::ChildStderr::inherit});
    // When this throws, ~Desktop does not run, but the members built so far are still destroyed,
    // the stack among them.
    if (!child) throw std::runtime_error("cannot start " + std::string(exe) + ": " + child.error().message());
    child_.emplace(std::move(*child));
}

Desktop::~Desktop() {
    if (child_ && !child_->reaped()) {
        child_->kill();
        child_->wait(10s);
    }
    // The fake stack's destructor then kills whatever a failed test left of the stack.
}

bool Desktop::gateway_answered(const std::string& line, std::chrono::milliseconds bound) {
    // The added newline makes the match reach the end of a finished log line; its start is not
    // anchored.
    return eventually([&] { return read_file(request_log()).find(line + "\n") != std::string::npos; }, bound);
}

bool Desktop::gateway_saw(const std::string& request, const std::string& origin, std::chrono::milliseconds bound) {
    return eventually([&] {
        std::istringstream lines(read_file(request_log()));
        // The length test keeps the two matches from sharing a space: for "GET /a" and "-" a line
        // needs more than 9 characters, so "GET /a -" fails and "GET /a 200 -" passes.
        for (std::string l; std::getline(lines, l);)
            if (l.starts_with(request + " ") && l.ends_with(" " + origin) && l.size() > request.size() + origin.size() + 2)
                return true;
        return false;
    }, bound);
}

std::size_t Desktop::gateway_count(const std::string& line) {
    std::istringstream lines(read_file(request_log()));
    std::size_t n = 0;
    // Counts whole-line matches at this moment without waiting; callers compare a count taken
    // before an action with later ones.
    for (std::string l; std::getline(lines, l);) n += l == line;
    return n;
}

std::optional<int> Desktop::gateway_port() {
    std::optional<int> port;
    eventually([&] {
        // The child may also hold the fake peers' listeners, inherited from this process.
        auto ports = listening_ports(child_->pid());
        for (int peer : {upstream_.port(), ollama_.port(), update_host_.port()}) ports.erase(peer);
        // If several ports remain, the set's order makes this the lowest.
        if (!ports.empty()) port = *ports.begin();
        return port.has_value();
    }, 60s);
    return port;
}

std::optional<int> Desktop::terminate(int sig) {
    // An empty result means either that the signal could not be sent or that no exit code came in
    // time.
    if (::kill(child_->pid(), sig) != 0) return std::nullopt;
    return exit_code(20s);
}

std::optional<int> Desktop::exit_code(std::chrono::milliseconds bound) {
    auto code = child_->wait(bound);
    // `*code` is itself optional, so a failed wait and a wait without an exit code both come back
    // empty.
    return code ? *code : std::nullopt;
}

}  // namespace ternivaldo::testing
