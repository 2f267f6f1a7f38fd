/*
 * Starts a gateway and stack child processes, runs the exit routine on them and checks the order
 * and limits of the shutdown. Both handles are passed to the routine through slots of the shared
 * application state. Whether something has stopped is judged from outside, for example by a pidfd
 * for the child and a connection attempt for the gateway's port. The tests enter either through
 * the run-event handler or by calling the shutdown function directly.
 */
#include "desktop/src/app_state.hpp"
#include "desktop/src/exit_routine.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/fake_stack.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace td = ternivaldo::desktop;
namespace wv = ternivaldo::webview;
using ternivaldo::testing::FakePeer;
using ternivaldo::testing::FakeStack;
using ternivaldo::testing::Reply;
using ternivaldo::testing::TempDir;
using ternivaldo::testing::read_file;
using ternivaldo::testing::loopback_port_accepts;
using namespace std::chrono_literals;

namespace {

// The exit routine reaches the shared state through the app it is given; the window and URL calls
// are stubs that report success.
class StateApp final : public wv::App {
public:
    bool has_window(std::string_view) const override { return true; }
    std::expected<void, std::string> navigate(std::string_view, std::string_view) override { return {}; }
    std::expected<void, std::string> open_url(std::string_view) override { return {}; }
    std::expected<void, std::string> reveal_item(std::string_view) override { return {}; }
    void run_async(std::function<void()> work) override { work(); }
    void request_exit() override {}
};

struct Fixture {
    TempDir dir;
    std::shared_ptr<td::ShellRuntime> runtime = std::make_shared<td::ShellRuntime>(2, 2);
    std::shared_ptr<td::AppCoreState> state = std::make_shared<td::AppCoreState>();
    StateApp app;
    int port = 0;

    explicit Fixture(std::optional<std::string> web_upstream = std::nullopt) {
        auto config = ternivaldo::gateway::CoreConfig::defaults();
        // Port 0 lets the system pick a free port, so the real number is read back from the handle
        // below.
        config.port = 0;
        if (web_upstream) config.web_upstream = web_upstream;
        config.knowledge_db = ":memory:";
        config.update_download_dir = dir / "downloads";
        config.web_hotfix_dir = dir / "hotfix";
        ternivaldo::gateway::StartOptions options;
        options.connection_loops = runtime->connection_loops();
        options.accept_loop = &runtime->accept_loop();
        auto handle = ternivaldo::gateway::start_gateway(std::move(config), runtime->context(), std::move(options));
        if (!handle) throw std::runtime_error(handle.error());
        // The address and URL are read before the handle is moved into its slot.
        port = handle->local_addr().port();
        state->gateway_url = handle->gateway_url();
        state->gateway.put(std::move(*handle));
        app.manage(state);
    }

    // A stack child that runs until it is killed; its pidfd shows when it ends.
    int start_stack() {
        // exec replaces the shell with sleep, so no shell stays behind as the parent of the
        // long-running process. The counter gives each start its own script file.
        auto node = dir.write("node-" + std::to_string(stacks++), "#!/bin/sh\nexec sleep 30\n");
        chmod(node.c_str(), 0755);
        auto stack = ternivaldo::stack::start_local_stack(dir.path(), "start", [node](std::string_view name) {
            return name == "TERNIVALDO_NODE_BIN" ? std::optional<std::string>(node.string()) : std::nullopt;
        });
        if (!stack) throw std::runtime_error(stack.error().message());
        // The pidfd is opened while the handle is still here, before the move. It keeps referring
        // to this process even if the pid number is used again. The caller closes it.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, stack->process().pid(), 0));
        state->stack.put(std::move(*stack));
        return pidfd;
    }
    int stacks = 0;
};

// A pidfd becomes readable when its process terminates. The zero timeout makes this an instant
// check, so a true answer right after the handler means the child had already ended. A negative
// descriptor is ignored by poll and gives false.
bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

}  // namespace

TEST(ExitRoutine, StopsStackThenGatewayOnceAtTheFirstExitEvent) {
    Fixture f;
    int stack = f.start_stack();
    ASSERT_TRUE(loopback_port_accepts(f.port));
    td::RunEventHandler handler(f.runtime);

    handler(f.app, wv::RunEvent::Ready);
    EXPECT_FALSE(ended(stack)) << "other events leave everything running";
    EXPECT_TRUE(loopback_port_accepts(f.port));

    handler(f.app, wv::RunEvent::ExitRequested);
    EXPECT_TRUE(ended(stack)) << "the stop waited for the killed child";
    EXPECT_FALSE(loopback_port_accepts(f.port)) << "the gateway stopped listening";

    // A stack put back after the exit routine ran is not stopped by the exit event that follows.
    int later = f.start_stack();
    handler(f.app, wv::RunEvent::Exit);
    EXPECT_FALSE(ended(later)) << "the routine runs once";
    // The inner value tells whether the slot held a stack; it must still be there.
    auto still = f.state->stack.take();
    ASSERT_TRUE(still && *still);
    close(stack);
    close(later);
}

TEST(ExitRoutine, WithoutAStackGoesStraightToTheGateway) {
    Fixture f;
    td::shutdown_local_services(*f.runtime, *f.state);
    EXPECT_FALSE(loopback_port_accepts(f.port));
    auto gateway = f.state->gateway.take();
    ASSERT_TRUE(gateway);
    EXPECT_FALSE(*gateway) << "the slot stays empty";
    td::shutdown_local_services(*f.runtime, *f.state);  // nothing left to stop
}

// The stack is asked to stop while the gateway still listens (it may still need it to end its
// own work), and it ends its own children before the gateway goes.
TEST(ExitRoutine, AsksTheStackToStopWhileTheGatewayStillListens) {
    Fixture f;
    TempDir stack_dir;
    // On the stop signal the fake stack tries a connection to the gateway's port and writes up or
    // down to its note. The subshell closes the descriptor as soon as the attempt is over.
    FakeStack fake(stack_dir.path(),
                   {.on_term = "if (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(f.port) +
                               ") 2>/dev/null; then echo up; else echo down; fi > \"$here/fake-stack.note\""});
    auto stack = ternivaldo::stack::start_local_stack(stack_dir.path(), "start", [&](std::string_view name) {
        return name == "TERNIVALDO_NODE_BIN" ? std::optional<std::string>(fake.program().string()) : std::nullopt;
    });
    ASSERT_TRUE(stack);
    ASSERT_TRUE(fake.grandchild());
    f.state->stack.put(std::move(*stack));

    td::shutdown_local_services(*f.runtime, *f.state);
    EXPECT_EQ(read_file(fake.note()), "up\n") << "the gateway was still up when the stack was asked to stop";
    EXPECT_TRUE(fake.gone(10s)) << "the stack ended its grandchild";
    EXPECT_FALSE(loopback_port_accepts(f.port));
}

// A request in flight whose upstream never answers holds a connection open; the gateway's
// stop is abandoned after its limit rather than waiting for it.
TEST(ExitRoutine, AStalledRequestDoesNotHoldTheExitPastTheGatewayLimit) {
    // The silent peer is declared first, so it outlives the fixture whose gateway uses it as
    // upstream.
    FakePeer silent(Reply{.never_answer = true});
    Fixture f(silent.url());
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(f.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /studio/board HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Without this wait the shutdown could begin before the request reached the upstream, and
    // nothing would be stalled.
    ASSERT_TRUE(silent.wait_for_requests(1, 10s)) << "the request is in flight at the upstream";

    auto started = std::chrono::steady_clock::now();
    td::shutdown_local_services(*f.runtime, *f.state);
    // The measured time covers the whole routine, so the bound below adds 3 seconds to the limit
    // for its other steps.
    auto took = std::chrono::steady_clock::now() - started;
    // The request never finishes: only the limit can have ended the wait.
    EXPECT_LT(took, td::kGatewayStopLimit + 3s);
    EXPECT_FALSE(loopback_port_accepts(f.port)) << "the listener is closed even so";
    close(client);
}
