// The real program in a virtual display: the embedded page shows, reaches the shell through the
// bridge and the gateway over HTTP, the policy stops a tampered script, SIGTERM ends it all.
#include "core/platform/process.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tp = ternivaldo::platform;
using ternivaldo::testing::FakePeer;
using ternivaldo::testing::TempDir;
using ternivaldo::testing::loopback_port_accepts;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Repeats `probe` until it holds or `bound` passes; for an outside process we can only look.
template <class F>
bool eventually(F probe, std::chrono::milliseconds bound, std::chrono::milliseconds step = 100ms) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) return true;
        std::this_thread::sleep_for(step);
    }
    return probe();
}

// The loopback ports `pid` listens on, from its socket inodes and /proc/<pid>/net/tcp.
std::set<int> listening_ports(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        auto target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    std::istringstream table(read_file(fs::path("/proc") / std::to_string(pid) / "net" / "tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state == "0A" && inodes.contains(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

// Pixel counts per colour of the whole virtual screen.
std::map<std::string, long> screen_colours(const fs::path& shot) {
    std::map<std::string, long> colours;
    auto grab = tp::run_capture({.program = "import", .args = {"-window", "root", shot.string()}}, 20s);
    if (!grab || grab->exit_code != 0) return colours;
    auto hist = tp::run_capture({.program = "convert", .args = {shot.string(), "-format", "%c", "histogram:info:-"}}, 20s);
    if (!hist) return colours;
    static const std::regex row(R"(^\s*(\d+):.*(#[0-9A-Fa-f]{6}))");
    std::istringstream lines(hist->out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, row)) {
            std::string hex = m[2];
            for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            colours[hex] += std::stol(m[1]);
        }
    return colours;
}

// The six-digit colours the page's style sheet names.
std::set<std::string> page_colours() {
    std::string page = read_file(TERNIVALDO_UI_INDEX);
    auto style = page.substr(0, page.find("<script"));
    std::set<std::string> out;
    static const std::regex hex("#([0-9A-Fa-f]{6})\\b");
    for (auto it = std::sregex_iterator(style.begin(), style.end(), hex); it != std::sregex_iterator(); ++it) {
        std::string c = (*it)[0];
        for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        out.insert(c);
    }
    return out;
}

// The page is on screen: one of its colours fills a large part of the screen and at least
// two of them show.
bool page_is_shown(const std::map<std::string, long>& screen, const std::set<std::string>& page) {
    long total = 0, largest = 0;
    int shown = 0;
    for (const auto& [colour, count] : screen) total += count;
    for (const auto& colour : page)
        if (auto it = screen.find(colour); it != screen.end()) {
            ++shown;
            largest = std::max(largest, it->second);
        }
    return total > 0 && shown >= 2 && largest * 10 >= total;
}

class Desktop {
public:
    explicit Desktop(const char* exe) {
        auto node = home_.write("fake-node", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 300\n");
        chmod(node.c_str(), 0755);
        pid_file_ = node.string() + ".pid";
        auto child = tp::ChildProcess::spawn({
            .program = exe,
            .args = {},
            .env = {{"HOME", home_.path().string()},
                    {"XDG_DATA_HOME", (home_ / "data").string()},
                    {"XDG_CACHE_HOME", (home_ / "cache").string()},
                    {"XDG_CONFIG_HOME", (home_ / "config").string()},
                    {"TERNIVALDO_DATA_DIR", (home_ / "ternivaldo").string()},
                    {"TERNIVALDO_CORE_HOST", "127.0.0.1"},
                    {"TERNIVALDO_CORE_PORT", "0"},
                    {"TERNIVALDO_API_UPSTREAM", upstream_.url()},
                    {"TERNIVALDO_WEB_UPSTREAM", upstream_.url()},
                    {"TERNIVALDO_AUTO_START_STACK", "1"},
                    {"TERNIVALDO_RUNTIME_ROOT", home_.path().string()},
                    {"TERNIVALDO_NODE_BIN", node.string()}},
            .cwd = home_.path(),
        });
        if (!child) throw std::runtime_error("cannot start " + std::string(exe) + ": " + child.error().message());
        child_.emplace(std::move(*child));
    }
    ~Desktop() {
        if (child_ && !child_->reaped()) {
            child_->kill();
            child_->wait(10s);
        }
    }

    tp::ChildProcess& child() { return *child_; }
    FakePeer& upstream() { return upstream_; }
    const TempDir& home() const { return home_; }
    std::optional<int> gateway_port() {
        std::optional<int> port;
        eventually([&] {
            // The child may also hold the fake upstream's listener, inherited from this process.
            auto ports = listening_ports(child_->pid());
            ports.erase(upstream_.port());
            if (!ports.empty()) port = *ports.begin();
            return port.has_value();
        }, 60s);
        return port;
    }
    std::optional<pid_t> stack_pid() {
        std::optional<pid_t> pid;
        eventually([&] {
            auto text = read_file(pid_file_);
            if (!text.empty()) pid = std::stoi(text);
            return pid.has_value();
        }, 30s);
        return pid;
    }

private:
    TempDir home_;
    FakePeer upstream_;
    std::string pid_file_;
    std::optional<tp::ChildProcess> child_;
};

}  // namespace

TEST(Window, ShowsThePageReachesTheGatewayAndEndsOnSigterm) {
    auto colours = page_colours();
    ASSERT_GE(colours.size(), 2u) << "the page's style names its colours";
    Desktop desktop(TERNIVALDO_DESKTOP_EXE);
    auto port = desktop.gateway_port();
    ASSERT_TRUE(port) << "the gateway listens before the window opens";
    auto stack = desktop.stack_pid();
    ASSERT_TRUE(stack) << "the local stack was started";

    // The page learns gateway_url only through the bridge; the status route then probes the
    // upstreams, which is what the fake upstream sees.
    EXPECT_TRUE(desktop.upstream().wait_for_requests(1, 90s)) << "the page asked the gateway for its status";

    auto shot = desktop.home() / "window.png";
    std::map<std::string, long> screen;
    EXPECT_TRUE(eventually([&] { return page_is_shown(screen = screen_colours(shot), colours); }, 60s, 500ms))
        << "the window shows the page's colours";

    ASSERT_EQ(::kill(desktop.child().pid(), SIGTERM), 0);
    auto code = desktop.child().wait(20s);
    ASSERT_TRUE(code && *code) << "SIGTERM ends the process within its bounds";
    EXPECT_EQ(**code, 0);
    EXPECT_FALSE(loopback_port_accepts(*port)) << "the gateway's port is free";
    EXPECT_EQ(::kill(*stack, 0), -1) << "the stack's child is gone";
    EXPECT_EQ(errno, ESRCH);
}

TEST(Window, PolicyStopsATamperedInlineScript) {
    auto colours = page_colours();
    Desktop desktop(TERNIVALDO_TAMPERED_EXE);
    ASSERT_TRUE(desktop.gateway_port());
    auto shot = desktop.home() / "tampered.png";
    // The style (with its nonce) still applies, so the page shows; its script must not run.
    EXPECT_TRUE(eventually([&] { return page_is_shown(screen_colours(shot), colours); }, 60s, 500ms));
    EXPECT_FALSE(desktop.upstream().wait_for_requests(1, 5s)) << "the tampered script ran";
    ASSERT_EQ(::kill(desktop.child().pid(), SIGTERM), 0);
    auto code = desktop.child().wait(20s);
    EXPECT_TRUE(code && *code);
}

TEST(Window, BusyPortEndsTheStartBeforeAnyWindow) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    TempDir home;
    // No display at all: the gateway's failure must come first.
    auto run = tp::run_capture({.program = "sh",
                                .args = {"-c", "exec \"$0\" 2>&1", TERNIVALDO_DESKTOP_EXE},
                                .env = {{"HOME", home.path().string()},
                                        {"DISPLAY", ":none"},
                                        {"TERNIVALDO_DATA_DIR", (home / "data").string()},
                                        {"TERNIVALDO_CORE_HOST", "127.0.0.1"},
                                        {"TERNIVALDO_CORE_PORT", std::to_string(ntohs(addr.sin_port))}}},
                               60s);
    close(listener);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 101);
    EXPECT_TRUE(run->out.starts_with("failed to start ternivaldo-core local gateway: ")) << run->out;
}
