// Every way the program ends leaves nothing running: the fake stack's child and grandchild are
// gone and the gateway's port is free, whether a signal, the window's close button or a
// fatal start-up failure ended it; a request log that cannot be written holds neither the
// start nor the end.
#include "desktop_process.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_gateway.hpp"
#include "x_input.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// An X display on TCP that takes the program's connection and answers nothing until let go;
// then the connection is cut and the program cannot open the display, as with none at all.
class HeldDisplay {
public:
    HeldDisplay() {
        // Display n listens on TCP port 6000 + n; take the first that is free.
        for (int n = 100; n < 1000 && fd_ < 0; ++n) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
                fd_ = fd;
                name_ = "127.0.0.1:" + std::to_string(n);
            } else {
                ::close(fd);
            }
        }
    }
    ~HeldDisplay() { let_go(); }
    HeldDisplay(const HeldDisplay&) = delete;
    HeldDisplay& operator=(const HeldDisplay&) = delete;

    const std::string& name() const { return name_; }
    // Closing the listener resets the connections it has not accepted.
    void let_go() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string name_;
};

// Without a display the application cannot be built: exit code 101, after the stack had
// started, and the stack ends first all the same. The display is held until the stack has
// started, which the program would otherwise often end before its script has run a line.
TEST(EndsEverything, FatalStartFailureAfterTheStackStarted) {
    HeldDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no free display port";
    Desktop desktop(TERNIVALDO_DESKTOP_EXE, {.env = {{"DISPLAY", display.name()}, {"GDK_BACKEND", "x11"}}});
    ASSERT_TRUE(desktop.stack().grandchild());
    display.let_go();
    EXPECT_EQ(desktop.exit_code(30s), 101);
    EXPECT_TRUE(desktop.stack().gone(10s)) << "the stack and its grandchild are gone";
}

// The log on a FIFO that no process reads: the program starts and serves without a log (its
// open would wait for a reader for ever), and ends on SIGTERM.
TEST(EndsEverything, ARequestLogOnAFifoNoOneReads) {
    ternivaldo::testing::TempDir dir;
    const auto fifo = dir / "requests.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Desktop desktop(TERNIVALDO_DESKTOP_EXE, {.env = {{"TERNIVALDO_REQUEST_LOG", fifo.string()}}});
    auto port = desktop.gateway_port();
    ASSERT_TRUE(port) << "the gateway listens";
    EXPECT_EQ(ternivaldo::testing::GatewayAt(static_cast<std::uint16_t>(*port)).get("/_core/health").status, 200u);
    EXPECT_EQ(desktop.terminate(SIGTERM), 0);
    EXPECT_TRUE(desktop.stack().gone(10s));
}

// The log's reader holds the FIFO and stops reading: the exit drops the lines it cannot write
// within the gateway's stop bound, and the program ends.
TEST(EndsEverything, ARequestLogWhoseReaderStops) {
    ternivaldo::testing::TempDir dir;
    const auto fifo = dir / "requests.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    Desktop desktop(TERNIVALDO_DESKTOP_EXE, {.env = {{"TERNIVALDO_REQUEST_LOG", fifo.string()}}});
    auto port = desktop.gateway_port();
    ASSERT_TRUE(port);
    ternivaldo::testing::GatewayAt gw(static_cast<std::uint16_t>(*port));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(gw.get("/_core/health").status, 200u);  // past what the FIFO holds
    EXPECT_EQ(desktop.terminate(SIGTERM), 0) << "the program ends";
    EXPECT_TRUE(desktop.stack().gone(10s));
    EXPECT_FALSE(loopback_port_accepts(*port));
    ::close(reader);
}

}  // namespace
