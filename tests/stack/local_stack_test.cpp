/*
 * Starts the local stack with shell scripts or a fake stack standing in for node, and checks the
 * child's command line, its exit code and what becomes of it on stop or drop. `node_bin` supplies
 * the environment that selects the program, `start_local_stack` spawns it, and `stop` drives the
 * asynchronous shutdown to its end. Where a test needs to know that a child has ended, it polls a
 * pidfd, which leaves the exit status for the stack to collect.
 */
#include "core/stack/local_stack.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_stack.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ts = ternivaldo::stack;
using ternivaldo::testing::FakeStack;
using ternivaldo::testing::TempDir;
using ternivaldo::testing::eventually;
using ternivaldo::testing::process_gone;
using ternivaldo::testing::read_file;
using namespace std::chrono_literals;

namespace {

// The shebang must be the first bytes of the file and the mode executable, or the script cannot be
// spawned directly as the node program.
std::filesystem::path write_script(const TempDir& dir, std::string_view name, std::string_view body) {
    auto path = dir.write(name, std::string("#!/bin/sh\n") + std::string(body) + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

std::expected<void, std::error_code> stop(ts::LocalStack& stack, std::chrono::milliseconds grace) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, stack.stop(io.get_executor(), grace), boost::asio::use_future);
    // The coroutine runs on this thread. `run_for` returns as soon as no work is left, so the 20 s
    // are only an upper limit.
    io.run_for(20s);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    return done.get();
}

// Blocks (bounded) until the child has ended, without reaping it.
bool ended_by_itself(pid_t pid) {
    // A pidfd turns readable once the process has ended, even while it is still a zombie. If the
    // open fails, poll ignores the negative descriptor and the result is false after ten seconds.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    bool ended = poll(&p, 1, 10000) == 1;
    close(fd);
    return ended;
}

ternivaldo::EnvLookup node_bin(std::optional<std::string> value) {
    return [value](std::string_view name) { return name == "TERNIVALDO_NODE_BIN" ? value : std::nullopt; };
}

}  // namespace

TEST(LocalStack, NodeBinaryResolution) {
    TempDir with_bundle, without_bundle;
    auto bundled = with_bundle.write("apps/desktop/bin/node", "");
    struct Case { std::optional<std::string> env; const TempDir* root; std::string expected; };
    // A non-blank variable wins over the bundled binary and is used as it stands, surrounding
    // spaces included. A blank one counts as unset, and without a bundle the bare name "node" is
    // left.
    const Case cases[] = {
        {std::nullopt, &without_bundle, "node"},
        {std::nullopt, &with_bundle, bundled.string()},
        {"", &with_bundle, bundled.string()},
        {"   ", &with_bundle, bundled.string()},
        {" /opt/node/bin/node ", &with_bundle, " /opt/node/bin/node "},
        {"/custom/node", &without_bundle, "/custom/node"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ts::resolve_node_binary(c.root->path(), node_bin(c.env)), c.expected) << (c.env ? "'" + *c.env + "'" : "unset");
    }
}

TEST(LocalStack, ChildGetsTheStackCommandLineInTheRoot) {
    TempDir root;
    // `printf` repeats its format for each argument, so the file holds the working directory and
    // then one argument per line. An empty mode shows up as an empty last line, which proves that
    // it is still passed.
    auto node = write_script(root, "fake-node", "printf '%s\\n' \"$(pwd -P)\" \"$@\" > \"$0.args\"; exit 5");
    auto env = node_bin(node.string());
    for (std::string mode : {"start", ""}) {
        auto stack = ts::start_local_stack(root.path(), mode, env);
        ASSERT_TRUE(stack) << stack.error().message();
        const auto& spec = stack->process().spec();
        EXPECT_EQ(spec.name, "ternivaldo-local-stack");
        ASSERT_TRUE(ended_by_itself(stack->process().pid()));
        EXPECT_TRUE(stop(*stack, 5s));
        EXPECT_EQ(stack->process().exit_code(), 5) << "an ended child is recorded, not killed";
        EXPECT_TRUE(stack->process().exited());
        auto r = root.path().string();
        // `pwd -P` resolves symlinks, so only the first line is compared with the canonical root;
        // the arguments keep the root as it was given.
        EXPECT_EQ(read_file(node.string() + ".args"),
                  std::filesystem::canonical(root.path()).string() + "\n" + r + "/node_modules/tsx/dist/cli.mjs\n" + r +
                      "/packages/local-runtime/src/cli.ts\nup\n--web\n" + mode + "\n");
    }
}

// The stop asks first, so a stack that ends its own servers leaves nothing behind; one that
// refuses is killed once the grace has run out.
TEST(LocalStack, StopAsksFirstAndKillsOnlyPastTheGrace) {
    struct Case { bool ignore_term; std::chrono::milliseconds grace; int exit_code; bool grandchild_gone; };
    // The first child has ample time and exits with 0. The second ignores SIGTERM, so after 300 ms
    // it is killed and reported as 128 + 9 = 137.
    const Case cases[] = {
        {false, 5s, 0, true},
        {true, 300ms, 128 + SIGKILL, false},
    };
    for (const auto& c : cases) {
        TempDir root;
        FakeStack fake(root.path(), {.ignore_term = c.ignore_term});
        auto stack = ts::start_local_stack(root.path(), "start", node_bin(fake.program().string()));
        ASSERT_TRUE(stack);
        auto pid = fake.pid();
        auto grandchild = fake.grandchild();
        ASSERT_TRUE(pid && grandchild) << "the fake stack started its grandchild";
        EXPECT_TRUE(stop(*stack, c.grace));
        EXPECT_EQ(stack->process().exit_code(), c.exit_code) << "ignores SIGTERM: " << c.ignore_term;
        // Signal 0 still succeeds on a zombie, so a failure here shows that the child was reaped
        // and not merely killed.
        EXPECT_EQ(::kill(*pid, 0), -1) << "the child is gone and reaped";
        if (c.grandchild_gone) {
            EXPECT_TRUE(eventually([&] { return process_gone(*grandchild); }, 10s)) << "it ended its grandchild";
        } else {
            EXPECT_FALSE(process_gone(*grandchild)) << "SIGKILL leaves the grandchild orphaned";
        }
        EXPECT_TRUE(stop(*stack, 5s)) << "a second stop is a no-op";
    }
}

TEST(LocalStack, DroppingTheHandleKillsTheChild) {
    TempDir root;
    // `exec` makes the sleep take over the shell's pid, so no separate process outlives the kill.
    // Thirty seconds exceed the ten-second poll, so a child that ended in time did not end by
    // itself.
    auto node = write_script(root, "fake-node", "exec sleep 30");
    auto env = node_bin(node.string());
    pid_t pid = -1;
    int pidfd = -1;
    {
        auto stack = ts::start_local_stack(root.path(), "start", env);
        ASSERT_TRUE(stack);
        pid = stack->process().pid();
        // Opened while the child is alive, the pidfd stays bound to this process even if the pid
        // is reaped and reused later.
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    close(pidfd);
}

TEST(LocalStack, MissingNodeIsASpawnError) {
    TempDir root;
    auto stack = ts::start_local_stack(root.path(), "start", node_bin((root / "no-node").string()));
    ASSERT_FALSE(stack);
    EXPECT_EQ(stack.error(), std::errc::no_such_file_or_directory);
}
