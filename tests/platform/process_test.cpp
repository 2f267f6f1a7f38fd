/*
 * Runs real programs through the child-process layer and checks what comes back: exit codes,
 * captured output, start errors, time-outs and reaping. The tests work at two levels: a handle
 * from spawn, which is waited on, killed or dropped step by step, and run_capture, which starts,
 * reads, bounds and reaps in one call. A shared rule runs through both, that a child ended by a
 * signal reports 128 plus the signal number. Several tests also look for zombies among the test
 * process's children, so a child left unreaped by one test can fail another. The children are
 * ordinary tools such as sh, sleep and printf, with python3 for the one that has to be held at its
 * exit.
 */
#include "core/platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/own_output.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zombies.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>

namespace tp = ternivaldo::platform;
using namespace std::chrono_literals;

namespace {

// The script travels as one argument after `-c`, so shell syntax works here only because the
// program is itself a shell.
tp::ChildSpec sh(std::string script) { return {.program = "sh", .args = {"-c", std::move(script)}}; }

// A failed run is recorded without ending the test and gives an empty string, so a caller's
// comparison with expected text fails as well.
std::string capture(tp::ChildSpec spec) {
    auto run = tp::run_capture(std::move(spec), 10s);
    EXPECT_TRUE(run) << (run ? "" : run.error().message());
    return run ? run->out : "";
}

}  // namespace

TEST(Process, ExitCodesAndSignals) {
    struct Case { const char* script; int code; };
    // `$$` is the shell's own pid, so the last script signals itself: SIGTERM is 15 and the
    // expected code 143. 255 is the largest code a plain exit can report.
    for (auto c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"exit 255", 255}, Case{"kill -TERM $$", 128 + SIGTERM}}) {
        auto child = tp::ChildProcess::spawn(sh(c.script));
        ASSERT_TRUE(child) << c.script;
        auto code = child->wait(10s);
        ASSERT_TRUE(code && *code) << c.script;
        EXPECT_EQ(**code, c.code) << c.script;
        // The wait above has already collected the child and the kernel gives an exit status once,
        // so this answer has to come from the handle.
        EXPECT_EQ(child->try_wait().value(), c.code) << "the code stays recorded";
    }
}

TEST(Process, ArgumentsTravelVerbatimWithoutAShell) {
    // printf repeats its format until the arguments run out, so each argument gets its own
    // brackets. The empty one still shows as `[]`, and `$HOME` would be expanded if a shell stood
    // in between.
    auto out = capture({.program = "printf", .args = {"[%s]", "a b", "$HOME", "'q'", ""}});
    EXPECT_EQ(out, "[a b][$HOME]['q'][]");
}

TEST(Process, EnvironmentWorkingFolderAndNullStdin) {
    ternivaldo::testing::TempDir dir;
    // `${HOME:+home}` prints the word home only when HOME is set and not empty, which shows that
    // the parent's environment is kept beside the additions without depending on its value. `read`
    // returns 1 at end of file, so `rc=1` means that stdin was empty rather than the terminal of
    // whoever runs the tests.
    auto spec = sh("printf '%s|%s|%s|' \"$TNV_A\" \"${HOME:+home}\" \"$(pwd -P)\"; read line; echo \"rc=$?\"");
    // The same name twice: the later entry has to win.
    spec.env = {{"TNV_A", "first"}, {"TNV_A", "second"}};
    spec.cwd = dir.path();
    // `pwd -P` prints the path with symbolic links resolved, so the expected path is resolved too;
    // a temporary folder behind a link would otherwise not match.
    auto expected_dir = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(capture(spec), "second|home|" + expected_dir + "|rc=1\n");
}

TEST(Process, StartFailuresAreErrors) {
    ternivaldo::testing::TempDir dir;
    auto not_executable = dir.write("data.txt", "hello");
    struct Case { tp::ChildSpec spec; std::errc err; };
    // Each failure has to come out of spawn itself as the system's error, not later as an exit
    // code of the child. `true` does exist, so in its row the missing working folder alone causes
    // the error.
    Case cases[] = {
        {{.program = "ternivaldo-no-such-program"}, std::errc::no_such_file_or_directory},
        {{.program = (dir / "missing").string()}, std::errc::no_such_file_or_directory},
        {{.program = not_executable.string()}, std::errc::permission_denied},
        {{.program = "true", .cwd = dir / "no-such-folder"}, std::errc::no_such_file_or_directory},
        {{.program = ""}, std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        auto child = tp::ChildProcess::spawn(c.spec);
        ASSERT_FALSE(child) << c.spec.program;
        EXPECT_EQ(child.error(), std::make_error_code(c.err)) << c.spec.program << ": " << child.error().message();
    }
}

TEST(Process, KillEndsARunningChild) {
    // The sleep is longer than the waits below put together, so a code can only come from the
    // kill.
    auto child = tp::ChildProcess::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    EXPECT_EQ(child->wait(10ms).value(), std::nullopt) << "a bounded wait on a running child times out";
    // kill() returns an error that converts to true, so false means that it worked. The code that
    // follows is 128 + 9 = 137.
    EXPECT_FALSE(child->kill());
    EXPECT_EQ(child->wait(10s).value(), 128 + SIGKILL);
    EXPECT_FALSE(child->kill()) << "killing an ended child is not an error";
}

// Signal 0 to a zombie still succeeds, so the check after each drop passes only once the child has
// been reaped, not merely ended.
TEST(Process, DropKillsUnlessDetachedAndReapsEither) {
    using ternivaldo::testing::eventually;
    using ternivaldo::testing::zombie_children;
    for (bool kill_on_drop : {true, false}) {
        pid_t pid = -1;
        int pidfd = -1;
        {
            auto child = tp::ChildProcess::spawn({.program = "sleep", .args = {"30"}, .kill_on_drop = kill_on_drop});
            ASSERT_TRUE(child);
            pid = child->pid();
            // A pidfd stays bound to this one process even if its number is used again. It has to
            // be opened while the handle still holds the child, before the scope ends.
            pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            ASSERT_GE(pidfd, 0);
        }
        // A pidfd becomes readable when its process ends. The killed child gets up to 10 s for
        // that; the detached one is polled with a zero time-out right after the drop, and 0 means
        // it still runs.
        pollfd p{pidfd, POLLIN, 0};
        if (kill_on_drop) {
            EXPECT_EQ(poll(&p, 1, 10000), 1) << "a dropped child is killed";
        } else {
            EXPECT_EQ(poll(&p, 1, 0), 0) << "a detached child outlives its handle";
            ::kill(pid, SIGKILL);
        }
        // Either way the ended child is reaped, not left a zombie for the life of the process.
        EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << "pid " << pid << " still exists";
        close(pidfd);
    }
    // `true` may end before or after its handle drops, and both have to lead to a reaped child.
    // The second child keeps its handle, so the first is the one that must be collected without
    // any.
    auto quick = tp::ChildProcess::spawn({.program = "true", .kill_on_drop = false});
    ASSERT_TRUE(quick);
    quick = tp::ChildProcess::spawn({.program = "true", .kill_on_drop = false});  // the first handle drops
    ASSERT_TRUE(quick);
    EXPECT_TRUE(eventually([&] { return quick->try_wait().value_or(std::nullopt).has_value(); }, 10s));
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }, 10s));
}

TEST(Process, ChildrenInheritOnlyTheStandardThreeAndWhatIsNamed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as Asio opens its sockets
    // `/proc/self` is the shell that runs the test, so the exit code tells whether the descriptor
    // is open in the child: 0 if it is, 1 if not. An inherited descriptor therefore has to keep
    // its number.
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(fds[1]);
    auto plain = tp::run_capture(sh(probe), 10s);
    auto named = sh(probe);
    named.inherit_fds = {fds[1]};
    auto kept = tp::run_capture(named, 10s);
    // Closed before the assertions, since a failing ASSERT leaves the test at once and would leak
    // both ends.
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(plain && kept);
    EXPECT_EQ(plain->exit_code, 1);
    EXPECT_EQ(kept->exit_code, 0);
}

// Asio drops a socket it opened from epoll only by closing it: when the socket's file lives on
// (here in a duplicate; in the field in a child that inherited it), the registration stays,
// pointing at reactor state that the next registration reuses, and the socket's readiness
// then wakes that one. A wait on a child must take such a wake-up for what it is.
TEST(Process, AsyncWaitOutlastsAStaleReadiness) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    // In an optional, so that the socket can be destroyed at a chosen point while `io` lives on.
    std::optional<asio::ip::tcp::socket> opened(std::in_place, io);
    opened->open(asio::ip::tcp::v4());
    opened->connect(listener.local_endpoint());
    asio::ip::tcp::socket server = listener.accept();
    // The duplicate keeps the socket's file open past the reset below. Close-on-exec keeps it out
    // of the child spawned next.
    const int survivor = fcntl(opened->native_handle(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(survivor, 0);
    opened.reset();

    auto child = tp::ChildProcess::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    // Three layers: the outer optional says whether the wait has ended at all, the expected
    // whether it failed, and the inner optional holds the exit code, or nothing after a time-out.
    std::optional<std::expected<std::optional<int>, std::error_code>> seen;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        seen = co_await child->async_wait(io.get_executor(), 20s);
    }, asio::detached);
    // Runs the coroutine up to its suspension, so the child's wait is registered before the byte
    // below makes the old socket readable. The other way round, there would be no registration for
    // the stale event to reach.
    io.poll();
    const auto wakes_before = tp::early_child_wakes();
    asio::write(server, asio::buffer("x", 1));
    // Stops as soon as an early wake is counted or the wait ends. restart() comes first because a
    // context that ran out of work would return from poll() without doing anything.
    for (int round = 0; round < 20 && !seen && tp::early_child_wakes() == wakes_before; ++round) {
        io.restart();
        io.poll();
    }
    // Without the stale wake this test would prove nothing: if a Boost release stops reusing
    // the state, this says so, and the fault needs another way to be shown.
    ASSERT_GT(tp::early_child_wakes(), wakes_before) << "the socket's readiness never reached the wait";
    EXPECT_FALSE(seen) << "the wait ended while the child still ran";
    child->kill();
    io.restart();
    // Returns as soon as the coroutine is done and no work is left; the 20 s only bound a wait
    // that never ends.
    io.run_for(20s);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(*seen);
    EXPECT_EQ(**seen, 128 + SIGKILL);
    close(survivor);
}

TEST(Process, AsyncWaitOnTheExecutor) {
    boost::asio::io_context io;
    auto quick = tp::ChildProcess::spawn(sh("exit 3"));
    auto slow = tp::ChildProcess::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(quick && slow);
    auto done = boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<std::vector<std::optional<int>>> {
        std::vector<std::optional<int>> seen;
        seen.push_back((co_await quick->async_wait(io.get_executor())).value());
        // Timing out gives an empty value, not an error, and leaves the child running, so the same
        // handle can be waited on again after the kill.
        seen.push_back((co_await slow->async_wait(io.get_executor(), 20ms)).value());
        slow->kill();
        seen.push_back((co_await slow->async_wait(io.get_executor(), 10s)).value());
        co_return seen;
    }, boost::asio::use_future);
    io.run_for(20s);
    // Checked before get(): nothing runs `io` any more, so get() on an unfinished coroutine would
    // block for good.
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(done.get(), (std::vector<std::optional<int>>{3, std::nullopt, 128 + SIGKILL}));
}

TEST(Process, RunCaptureTimesOutAndKills) {
    auto run = tp::run_capture({.program = "sleep", .args = {"30"}}, 50ms);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), std::make_error_code(std::errc::timed_out));
    // A Linux pipe holds 65536 bytes by default, so reading only after the exit would leave this
    // child blocked in its write until the time-out. Its exit code 4 is a result, not an error of
    // the run.
    auto big = tp::run_capture(sh("head -c 200000 /dev/zero; exit 4"), 10s);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->out.size(), 200000u) << "output larger than a pipe buffer is read while the child runs";
    EXPECT_EQ(big->exit_code, 4);
}

TEST(Process, RunCaptureStopsAChildThatWritesPastTheBound) {
    // The child would go on writing (and then sleep): the bound ends it at once, not the time-out.
    auto run = tp::run_capture(sh("head -c 100000 /dev/zero; sleep 30"), 20s, 1000);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), std::make_error_code(std::errc::value_too_large));
    // Looked at once, without eventually(): the reaping has to be finished when run_capture
    // returns.
    EXPECT_TRUE(ternivaldo::testing::zombie_children().empty()) << "the child was reaped";
    // The bound is inclusive: 1000 bytes under a bound of 1000 pass, and only more is refused.
    auto exact = tp::run_capture(sh("head -c 1000 /dev/zero"), 10s, 1000);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->out.size(), 1000u);
}

// Holds its own process at its exit: a tracer forked from it stops it there (PTRACE_O_TRACEEXIT,
// which a kill does not get past) and never lets it go, as a stuck file system would hold it.
// Writes argv[1] once traced and the tracer's pid into argv[2].
constexpr std::string_view kHeldAtExit = R"(
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
target = os.getpid()
if os.fork() == 0:
    if libc.ptrace(0x4206, target, 0, 0x40) != 0:  # PTRACE_SEIZE with PTRACE_O_TRACEEXIT
        os._exit(1)
    with open(sys.argv[2], 'w') as f:
        f.write(str(os.getpid()))
    while True:
        _, status = os.waitpid(target, 0x40000000)  # __WALL
        if status >> 8 == (5 | 6 << 8):  # SIGTRAP and PTRACE_EVENT_EXIT: the child is ending
            time.sleep(3600)
        libc.ptrace(7, target, 0, 0)  # PTRACE_CONT
while 'TracerPid:\t0\n' in open('/proc/self/status').read():
    time.sleep(0.01)
open(sys.argv[1], 'w').close()
time.sleep(3600)
)";

TEST(Process, RunCapturesReapAfterTheKillIsBounded) {
    ternivaldo::testing::TempDir dir;
    const auto traced = dir / "traced";
    const auto tracer = dir / "tracer.pid";
    // On a thread of its own, so that a run_capture that hangs shows up as a failed expectation.
    // The 3 s time-out also has to leave python enough time to start and be traced.
    auto run = std::async(std::launch::async, [&] {
        return tp::run_capture({.program = "python3", .args = {"-c", std::string(kHeldAtExit), traced, tracer}}, 3s);
    });
    const bool returned = run.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "run_capture waits for a child the kill cannot end";
    // The tracer's end lets the child finish its exit, either way.
    if (std::filesystem::exists(tracer)) ::kill(std::stoi(ternivaldo::testing::read_file(tracer)), SIGKILL);
    // get() waits for the thread, so it has to come after the tracer's end; before it, a hanging
    // run_capture would hang the test too.
    const auto result = run.get();
    EXPECT_TRUE(std::filesystem::exists(traced)) << "the child was held before the kill came";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::make_error_code(std::errc::timed_out));
    // Polled, because run_capture may return while the child is still held, which leaves the
    // reaping for later.
    EXPECT_TRUE(ternivaldo::testing::eventually([] { return ternivaldo::testing::zombie_children().empty(); }, 10s))
        << "the child is reaped once it ends";
}

TEST(Process, AChildsStderrIsDroppedUnlessInherited) {
    auto loud = sh("echo complaint >&2");
    auto seen = ternivaldo::testing::own_output_of([&] { EXPECT_TRUE(tp::run_capture(loud, 10s)); });
    EXPECT_EQ(seen.err, "");
    // Only this field changes between the two runs, so the line that now reaches the test
    // process's own stderr is there because of it.
    loud.stderr_to = tp::ChildStderr::inherit;
    seen = ternivaldo::testing::own_output_of([&] { EXPECT_TRUE(tp::run_capture(loud, 10s)); });
    EXPECT_EQ(seen.err, "complaint\n");
}
