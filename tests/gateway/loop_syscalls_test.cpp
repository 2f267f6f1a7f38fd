// What the dev build's check cannot see: a raw call into the file system (a std::filesystem
// call, an open, a stat, a write to a file) made on a connection loop or the accept loop, where
// no blocking helper was called. The real gateway program runs under strace while every row of
// the route table and every road of the front is taken; no loop thread may have touched the
// file system but static serving beneath its folder, the one exception.
#include "core/common/text.hpp"
#include "core/platform/process.hpp"
#include "tests/gateway/every_route.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ternivaldo::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// System calls whose first path argument (after the folder descriptor of the *at forms) names
// a file.
constexpr std::array<std::string_view, 40> kPathCalls = {
    "open",      "openat",     "openat2",   "creat",     "stat",       "lstat",      "newfstatat", "statx",
    "access",    "faccessat",  "faccessat2", "readlink", "readlinkat", "mkdir",      "mkdirat",    "rmdir",
    "unlink",    "unlinkat",   "rename",    "renameat",  "renameat2",  "link",       "linkat",     "symlink",
    "symlinkat", "chmod",      "fchmodat",  "chown",     "fchownat",   "truncate",   "utimensat",  "statfs",
    "chdir",     "execve",     "getxattr",  "lgetxattr", "setxattr",   "listxattr",  "inotify_add_watch", "mknodat",
};

// What static serving may do with what lies beneath its folder.
constexpr std::array<std::string_view, 8> kStaticCalls = {"openat2", "newfstatat", "fstat", "read",
                                                          "pread64", "lseek",      "close", "fadvise64"};

bool beneath(std::string_view path, std::string_view folder) {
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

struct ParsedCall {
    std::string name;
    std::vector<std::string> strings;      // quoted arguments, in order, unescaped only of \"
    std::vector<std::string> descriptors;  // what -y showed for descriptor arguments, AT_FDCWD's left out
    std::string rest;                      // the arguments with the strings taken out
};

// One call as `strace -y` prints it: name(arguments) = result, or its first half.
ParsedCall parse_call(std::string_view call) {
    ParsedCall parsed;
    const auto open = call.find('(');
    parsed.name = std::string(call.substr(0, open));
    if (open == std::string_view::npos) return parsed;
    // The arguments only: the result's descriptor is the call's own business.
    std::string_view rest = call.substr(open + 1);
    int depth = 1;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '(') ++depth;
        if (rest[i] == ')' && --depth == 0) break;
        if (rest[i] == '"') {
            std::string text;
            for (++i; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                text += rest[i];
            }
            parsed.strings.push_back(std::move(text));
            continue;
        }
        if (rest[i] == '<') {
            const auto end = rest.find('>', i);
            if (end == std::string_view::npos) break;
            // A folder removed while open is named so; it still counts as what it was.
            auto descriptor = rest.substr(i + 1, end - i - 1);
            if (descriptor.ends_with(" (deleted)")) descriptor.remove_suffix(std::string_view(" (deleted)").size());
            if (!std::string_view(parsed.rest).ends_with("AT_FDCWD")) parsed.descriptors.emplace_back(descriptor);
            i = end;
            continue;
        }
        parsed.rest += rest[i];
    }
    return parsed;
}

// Whether a call of a loop thread touches the file system beyond static serving's exception: a
// file opened beneath the folder's descriptor, and that file's status, reads and close. The
// folder itself is opened off the loops, once and at each recheck.
bool is_loop_file_call(std::string_view call, std::string_view static_folder) {
    const ParsedCall parsed = parse_call(call);
    if (parsed.name == "sysinfo") return true;
    const bool static_call = std::ranges::find(kStaticCalls, parsed.name) != kStaticCalls.end();
    for (const auto& descriptor : parsed.descriptors) {
        if (!descriptor.starts_with('/')) continue;  // a socket, pipe, eventfd, timer or epoll
        if (!beneath(descriptor, static_folder) || !static_call) return true;
    }
    if (std::ranges::find(kPathCalls, parsed.name) == kPathCalls.end()) return false;
    if (parsed.strings.empty()) return true;
    const std::string& path = parsed.strings.front();
    // fstat of a descriptor, as glibc makes it.
    if (path.empty() && parsed.rest.find("AT_EMPTY_PATH") != std::string::npos) return false;
    return !(parsed.name == "openat2" && !parsed.descriptors.empty() && !path.starts_with('/'));
}

TEST(LoopSyscalls, WhatCountsAsAFileCallOfALoop) {
    const std::string site = "/tmp/t/site";
    struct Case {
        std::string_view call;
        bool file_call;
    };
    const Case kCases[] = {
        {R"(epoll_wait(5<anon_inode:[eventpoll]>, [], 128, 0) = 0)", false},
        {R"(sendto(12<TCP:[127.0.0.1:40000->127.0.0.1:5000]>, "GET /a<b> HTTP/1.1\r\n", 20, MSG_NOSIGNAL, NULL, 0) = 20)", false},
        {R"(read(9<anon_inode:[eventfd]>, "\1\0\0\0\0\0\0\0", 8) = 8)", false},
        {R"(openat2(14</tmp/t/site>, "app/index.html", {flags=O_RDONLY|O_NONBLOCK|O_CLOEXEC, resolve=RESOLVE_BENEATH}, 24) = 15</tmp/t/site/app/index.html>)", false},
        {R"(openat2(14</tmp/t/site (deleted)>, "app.js", {flags=O_RDONLY|O_NONBLOCK|O_CLOEXEC, resolve=RESOLVE_BENEATH}, 24) = -1 ENOENT)", false},
        {R"(close(14</tmp/t/site (deleted)>) = 0)", false},
        {R"(newfstatat(15</tmp/t/site/app/index.html>, "", {st_mode=S_IFREG|0644, st_size=12, ...}, AT_EMPTY_PATH) = 0)", false},
        {R"(read(15</tmp/t/site/app/index.html>, "<p>", 65536) = 3)", false},
        {R"(close(15</tmp/t/site/app/index.html>) = 0)", false},
        // A stat or an open of the folder on every request: the faults this test is there for.
        {R"(newfstatat(AT_FDCWD</tmp/t>, "/tmp/t/site", {st_mode=S_IFDIR|0755, ...}, 0) = 0)", true},
        {R"(openat(AT_FDCWD</tmp/t>, "/tmp/t/site", O_RDONLY|O_CLOEXEC|O_PATH|O_DIRECTORY) = 14</tmp/t/site>)", true},
        {R"(statx(AT_FDCWD</tmp/t>, "/tmp/t/site", AT_STATX_SYNC_AS_STAT, STATX_ALL, 0x7ffd) = 0)", true},
        {R"(openat(AT_FDCWD</tmp/t>, "/etc/localtime", O_RDONLY|O_CLOEXEC) = 16</usr/share/zoneinfo/UTC>)", true},
        {R"(openat(AT_FDCWD</tmp/t>, "/etc/hosts", O_RDONLY|O_CLOEXEC <unfinished ...>)", true},
        {R"(write(7</tmp/t/requests.log>, "GET / 200 -\n", 12) = 12)", true},
        {R"(write(15</tmp/t/site/app/index.html>, "x", 1) = 1)", true},
        {R"(openat(AT_FDCWD</tmp/t>, "/tmp/t/site-other", O_RDONLY|O_PATH) = 17</tmp/t/site-other>)", true},
        {R"(sysinfo({uptime=1, ...}) = 0)", true},
        {R"(mkdir("/tmp/t/downloads", 0755) = 0)", true},
    };
    for (const auto& c : kCases) EXPECT_EQ(is_loop_file_call(c.call, site), c.file_call) << c.call;
}

// The gateway program under strace, until stop().
class TracedGateway {
public:
    TracedGateway(const fs::path& trace, std::vector<std::pair<std::string, std::string>> env) {
        // strace follows every thread and child; -y names what each descriptor is.
        const std::vector<std::string> args = {"-f", "-qq", "-y", "-e", "signal=none", "-e", "trace=%file,%desc,sysinfo",
                                               "-o", trace.string(), TERNIVALDO_GATEWAY_PROGRAM};
        // LeakSanitizer stops the world through ptrace, which strace already holds.
        env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        auto child = platform::ChildProcess::spawn(
            {.program = "strace", .args = args, .env = std::move(env), .capture_stdout = true,
             .stderr_to = platform::ChildStderr::inherit});
        if (!child) throw std::runtime_error("cannot start strace (scripts/setup installs it): " + child.error().message());
        child_.emplace(std::move(*child));
        // "bench_gateway <pid> serving <url>", once it serves.
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{child_->stdout_fd(), POLLIN, 0};
            if (::poll(&readable, 1, 100) != 1) continue;
            char chunk[256];
            const auto n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) break;
            said.append(chunk, static_cast<std::size_t>(n));
        }
        std::istringstream line(said);
        std::string name, serving, url;
        line >> name >> pid_ >> serving >> url;
        const auto colon = url.rfind(':');
        if (pid_ <= 0 || colon == std::string::npos) throw std::runtime_error("the gateway did not start: " + said);
        port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
    }
    ~TracedGateway() {
        if (child_ && !child_->reaped()) {
            ::kill(pid_, SIGKILL);
            child_->wait(10s);
        }
    }

    std::uint16_t port() const { return port_; }

    // The threads that may not touch the file system, by their names now.
    std::vector<pid_t> loop_threads() const {
        std::vector<pid_t> loops;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "task", ec)) {
            const std::string comm = testing::read_file(task.path() / "comm");
            const auto name = common::trim(comm);
            if (name == "gateway-loop" || name == "gateway-accept") loops.push_back(std::stoi(task.path().filename()));
        }
        return loops;
    }

    // A clean stop, so that strace has written everything.
    bool stop() {
        ::kill(pid_, SIGTERM);
        const auto code = child_->wait(30s);
        return code && *code && **code == 0;
    }

private:
    std::optional<platform::ChildProcess> child_;
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
};

// Opens a websocket relay to the upstream of `target`: its 101, then a text message ("hi",
// masked as a browser sends it) and the relay's end when the connection returned goes. A browser
// that leaves before the upstream has answered ends the attempt, its message unsent.
testing::TestConnection relay_websocket(testing::GatewayAt& gw, std::string_view target) {
    auto conn = gw.connect();
    conn.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(conn.read_response(true).status, 101u) << target;
    conn.send(std::string("\x81\x82\0\0\0\0hi", 8));
    return conn;
}

std::string request(std::string_view method, std::string_view target, std::string_view fields = {},
                    std::string_view body = {}) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           std::string(fields) + "\r\n" + std::string(body);
}

// `count` fields of a few bytes each.
std::string many_fields(std::size_t count) {
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) fields += "a: 1\r\n";
    return fields;
}

TEST(LoopSyscalls, NoLoopTouchesTheFileSystemButStaticServing) {
    testing::TempDir tmp;
    EveryRoute routes(tmp);
    testing::FakePeer api(testing::WsScript{.echo = true}, testing::Reply::text(200, "api"));
    testing::FakePeer web{testing::FakePeer::Handler([](const testing::RecordedRequest& r) {
        if (r.target == "/nothing") return testing::Reply{.status = 204, .headers = {{"Content-Length", "3"}}};
        return testing::Reply::text(200, "web " + r.target);
    })};
    const fs::path site = tmp / "web";
    tmp.write("web/app.js", std::string(3 * 65536 + 5, 'j'));
    tmp.write("web/nested/page.html", "<p>nested</p>");

    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", tmp.path().string()},
        {"TERNIVALDO_CORE_PORT", "0"},
        // By name, so that its lookup reads the system's files: on the pool, never on a loop.
        {"TERNIVALDO_API_UPSTREAM", "http://localhost:" + std::to_string(api.port())},
        {"TERNIVALDO_WEB_UPSTREAM", web.url()},
    };
    for (const auto& [name, value] : routes.settings()) env.emplace_back(name, value);
    TracedGateway traced(tmp / "trace", std::move(env));
    testing::GatewayAt gw(traced.port(), 30s);

    routes.request_each(gw);

    // The front's roads, its refusals among them.
    const std::string json = "Content-Type: application/json\r\n";
    struct Road {
        std::string_view name;
        std::string bytes;
        std::string_view answer;  // how the answer begins
    };
    const Road kRoads[] = {
        {"static index", request("GET", "/"), "HTTP/1.1 200"},
        {"static file in pieces", request("GET", "/app.js"), "HTTP/1.1 200"},
        {"static range", request("GET", "/app.js", "Range: bytes=70000-70010\r\n"), "HTTP/1.1 206"},
        {"static head", request("HEAD", "/nested/page.html"), "HTTP/1.1 200"},
        {"static page of the app", request("GET", "/studio/board"), "HTTP/1.1 404"},
        {"static outside the folder", request("GET", "/../k.sqlite"), "HTTP/1.1 404"},
        {"static in the future", request("GET", "/", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"), "HTTP/1.1 200"},
        {"proxy", request("GET", "/api/x?y=1"), "HTTP/1.1 200"},
        {"proxy with a chunked body", request("POST", "/api/x", "Transfer-Encoding: chunked\r\n", "2\r\nok\r\n0\r\n\r\n"), "HTTP/1.1 200"},
        {"proxy body too large", request("POST", "/api/x", "Content-Length: 300000000\r\n"), "HTTP/1.1 413"},
        {"preflight", request("OPTIONS", "/api/x", "Origin: http://localhost:3000\r\n"), "HTTP/1.1 200"},
        {"method not allowed", request("PUT", "/_core/health"), "HTTP/1.1 405"},
        {"foreign host", "GET /_core/health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 403"},
        {"two hosts", request("GET", "/_core/health", "Host: evil.example\r\n"), "HTTP/1.1 400"},
        {"cross-site write", request("POST", "/_core/mode", json + "Origin: https://evil.example\r\nContent-Length: 2\r\n", "{}"), "HTTP/1.1 403"},
        {"no json", request("POST", "/_core/mode", "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}"), "HTTP/1.1 415"},
        {"bad json", request("POST", "/_core/mode", json + "Content-Length: 1\r\n", "{"), "HTTP/1.1 400"},
        {"wrong json", request("POST", "/_core/mode", json + "Content-Length: 11\r\n", R"({"mode":12})"), "HTTP/1.1 422"},
        {"route body too large", request("POST", "/_core/mode", json + "Content-Length: 3000000\r\n"), "HTTP/1.1 413"},
        {"continue", request("POST", "/_core/mode", json + "Expect: 100-continue\r\nContent-Length: 2\r\n", "{}"), "HTTP/1.1 100"},
        {"malformed", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"field too long", request("GET", "/_core/health", "X-Long: " + std::string(70'000, 'x') + "\r\n"), "HTTP/1.1 431"},
        {"too many fields", request("GET", "/api/x", many_fields(600)), "HTTP/1.1 431"},
        {"coding not framed", request("POST", "/api/x", "Transfer-Encoding: gzip\r\n"), "HTTP/1.1 400"},
        {"coding not decoded", request("POST", "/api/x", "Transfer-Encoding: gzip, chunked\r\n"), "HTTP/1.1 501"},
        {"HTTP/1.0 with a coding", "POST /api/x HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.0 200"},
    };
    for (const auto& road : kRoads) {
        const auto out = gw.raw(road.bytes);
        EXPECT_TRUE(out.starts_with(road.answer)) << road.name << ": " << out.substr(0, 200);
    }
    {
        const auto browser = relay_websocket(gw, "/ws/room");
        ASSERT_TRUE(api.wait_for_ws_frames(1)) << "the message reached the upstream";
    }
    // Kept alive and piped; a client that leaves before its answer.
    auto kept = gw.connect();
    kept.send("GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(kept.read_response().status, 200u);
    EXPECT_EQ(kept.read_response().status, 200u);
    gw.connect().send("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");

    // Without its folder the fallback goes to the web upstream, once the folder is checked again.
    fs::remove_all(site);
    EXPECT_TRUE(testing::eventually([&] { return gw.get("/page").body == "web /page"; }, 20s));
    const auto nothing = gw.get("/nothing");
    EXPECT_EQ(nothing.status, 204u);
    EXPECT_FALSE(nothing.header("Content-Length"));
    relay_websocket(gw, "/live");  // to an upstream that refuses the upgrade; left at once

    const auto loops = traced.loop_threads();
    ASSERT_FALSE(loops.empty()) << "no loop thread found";
    ASSERT_TRUE(traced.stop()) << "the gateway did not end cleanly";

    std::vector<std::string> file_calls;
    std::size_t loop_calls = 0;
    std::size_t static_opens = 0;
    std::istringstream trace(testing::read_file(tmp / "trace"));
    for (std::string line; std::getline(trace, line);) {
        std::istringstream fields(line);
        pid_t tid = 0;
        fields >> tid;
        if (std::ranges::find(loops, tid) == loops.end()) continue;
        std::string call;
        std::getline(fields >> std::ws, call);
        if (call.starts_with("<...")) continue;  // the end of a call shown when it began
        ++loop_calls;
        static_opens += call.starts_with("openat2(") && call.find("<" + site.string() + ">") != std::string::npos;
        if (is_loop_file_call(call, site.string())) file_calls.push_back(line);
    }
    EXPECT_GT(loop_calls, 100u) << "the loops' calls were traced";
    EXPECT_GT(static_opens, 0u) << "static serving's exception was taken";
    std::string listed;
    for (std::size_t i = 0; i < std::min<std::size_t>(file_calls.size(), 20); ++i) listed += "\n  " + file_calls[i];
    EXPECT_TRUE(file_calls.empty()) << file_calls.size() << " file calls on a loop:" << listed;
}

}  // namespace
}  // namespace ternivaldo::gateway
