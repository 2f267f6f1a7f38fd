#include "desktop/src/app_state.hpp"
#include "desktop/src/exit_routine.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace td = ternivaldo::desktop;
namespace wv = ternivaldo::webview;
using ternivaldo::testing::TempDir;
using ternivaldo::testing::loopback_port_accepts;
using namespace std::chrono_literals;

namespace {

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

    Fixture() {
        auto config = ternivaldo::gateway::CoreConfig::defaults();
        config.port = 0;
        config.knowledge_db = ":memory:";
        config.update_download_dir = dir / "downloads";
        config.web_hotfix_dir = dir / "hotfix";
        ternivaldo::gateway::StartOptions options;
        options.connection_loops = runtime->connection_loops();
        auto handle = ternivaldo::gateway::start_gateway(std::move(config), runtime->context(), std::move(options));
        if (!handle) throw std::runtime_error(handle.error());
        port = handle->local_addr().port();
        state->gateway_url = handle->gateway_url();
        state->gateway.put(std::move(*handle));
        app.manage(state);
    }

    // A stack child that runs until it is killed; its pidfd shows when it ends.
    int start_stack() {
        auto node = dir.write("node-" + std::to_string(stacks++), "#!/bin/sh\nexec sleep 30\n");
        chmod(node.c_str(), 0755);
        auto stack = ternivaldo::stack::start_local_stack(dir.path(), "start", [node](std::string_view name) {
            return name == "TERNIVALDO_NODE_BIN" ? std::optional<std::string>(node.string()) : std::nullopt;
        });
        if (!stack) throw std::runtime_error(stack.error().message());
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, stack->process().pid(), 0));
        state->stack.put(std::move(*stack));
        return pidfd;
    }
    int stacks = 0;
};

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
