// Every way the program ends leaves nothing running: the fake stack's child and grandchild are
// gone and the gateway's port is free, whether a signal, the window's close button or a
// fatal start-up failure ended it.
#include "desktop_process.hpp"
#include "tests/support/ports.hpp"
#include "x_input.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace {

using ternivaldo::testing::Desktop;
using ternivaldo::testing::XInput;
using ternivaldo::testing::kBootPageAsked;
using ternivaldo::testing::loopback_port_accepts;
using ternivaldo::testing::read_file;
using namespace std::chrono_literals;

struct ExitPath {
    const char* name;
    int signal;  // 0: the window's close button
};

class EndsEverything : public ::testing::TestWithParam<ExitPath> {};

TEST_P(EndsEverything, WithTheWindowShown) {
    Desktop desktop(TERNIVALDO_DESKTOP_EXE);
    auto port = desktop.gateway_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(desktop.stack().grandchild()) << "the fake stack started its grandchild";
    ASSERT_TRUE(desktop.gateway_answered(kBootPageAsked, 90s)) << "the page runs";

    std::optional<int> code;
    if (GetParam().signal) {
        code = desktop.terminate(GetParam().signal);
    } else {
        XInput x;
        ASSERT_TRUE(x.connected());
        auto window = x.find_window("Ternivaldo", 10s);
        ASSERT_TRUE(window);
        x.request_close(*window);
        code = desktop.exit_code(20s);
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(desktop.stack().gone(10s)) << "the stack and its grandchild are gone";
    EXPECT_FALSE(loopback_port_accepts(*port)) << "the gateway's port is free";
}

INSTANTIATE_TEST_SUITE_P(Paths, EndsEverything,
                         ::testing::Values(ExitPath{"SIGTERM", SIGTERM}, ExitPath{"SIGINT", SIGINT},
                                           ExitPath{"SIGHUP", SIGHUP}, ExitPath{"close_button", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The terminal that started the program closes while it is still starting: the signal waits
// for the event loop, which then runs the exit routine.
TEST(EndsEverything, HangUpWhileStarting) {
    Desktop desktop(TERNIVALDO_DESKTOP_EXE);
    ASSERT_TRUE(desktop.stack().grandchild());
    EXPECT_EQ(desktop.terminate(SIGHUP), 0);
    EXPECT_TRUE(desktop.stack().gone(10s));
}

// Without a display the application cannot be built: exit code 101, after the stack had
// started, and the stack ends first all the same.
TEST(EndsEverything, FatalStartFailureAfterTheStackStarted) {
    Desktop desktop(TERNIVALDO_DESKTOP_EXE, {.env = {{"DISPLAY", ":none"}}});
    ASSERT_TRUE(desktop.stack().grandchild());
    EXPECT_EQ(desktop.exit_code(30s), 101);
    EXPECT_TRUE(desktop.stack().gone(10s)) << "the stack and its grandchild are gone";
}

}  // namespace
