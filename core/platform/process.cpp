#include "core/platform/process.hpp"

#include "core/common/thread_role.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ternivaldo::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::atomic<std::uint64_t> early_wakes{0};

// A killed child ends within milliseconds; one that takes longer is held by something else.
constexpr std::chrono::seconds kReapAfterKill{1};

// One thread per dropped child that had not ended: it blocks in waitpid and exits with it.
// Drops of running children are rare (a cancelled apply, a detached helper), so a thread
// each costs nothing worth a shared reaper.
void reap_later(pid_t pid) noexcept {
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to be had: the child stays a zombie until this process ends.
    }
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The inherited environment with the child's own pairs laid over it, later pairs winning.
std::vector<std::string> build_environment(const ChildSpec& spec) {
    std::map<std::string, std::string, std::less<>> merged;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(entry.substr(0, eq));
        if (merged.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
    }
    for (const auto& [key, value] : spec.env) {
        auto [it, inserted] = merged.insert_or_assign(key, value);
        if (inserted) order.push_back(key);
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& key : order) out.push_back(key + "=" + merged.find(key)->second);
    return out;
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const ChildSpec& spec) {
    if (spec.program.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

    std::vector<std::string> argv_store;
    argv_store.reserve(spec.args.size() + 1);
    argv_store.push_back(spec.program);
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto env_store = build_environment(spec);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (spec.capture_stdout) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
        posix_spawn_file_actions_adddup2(&fa.actions, pipe_fds[1], STDOUT_FILENO);
    }
    if (spec.stderr_to == ChildStderr::discard)
        posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa.actions, spec.cwd->c_str());
    // Nothing past the standard three is inherited unless named. A socket kept open in a child
    // outlives its close here, and with it the reactor's registration, whose readiness would
    // then wake whatever next reuses the reactor's state (a pidfd wait, say).
    int highest_kept = STDERR_FILENO;
    for (int fd : spec.inherit_fds) highest_kept = std::max(highest_kept, fd);
    for (int fd = STDERR_FILENO + 1; fd < highest_kept; ++fd) {
        // A close of a descriptor that is not open is not a spawn failure.
        if (std::ranges::find(spec.inherit_fds, fd) == spec.inherit_fds.end()) {
            posix_spawn_file_actions_addclose(&fa.actions, fd);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, highest_kept + 1);
    // A kept descriptor duplicated onto itself loses close-on-exec in the child only.
    for (int fd : spec.inherit_fds) posix_spawn_file_actions_adddup2(&fa.actions, fd, fd);

    // The child starts with default signal dispositions and an empty mask, whatever the
    // parent blocked for its own signal handling.
    SpawnAttr sa;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // posix_spawnp searches PATH only for a bare name, as execvp does.
    int rc = posix_spawnp(&pid, spec.program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    if (spec.capture_stdout) close(pipe_fds[1]);
    if (rc != 0) {
        if (spec.capture_stdout) close(pipe_fds[0]);
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        auto err = last_error();
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (spec.capture_stdout) close(pipe_fds[0]);
        return std::unexpected(err);
    }
    return ChildProcess(pid, pidfd, spec.capture_stdout ? pipe_fds[0] : -1, spec.kill_on_drop);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      kill_on_drop_(other.kill_on_drop_),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        kill_on_drop_ = other.kill_on_drop_;
        exit_code_ = other.exit_code_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
    if (pid_ > 0 && !exit_code_) {
        auto state = try_wait();
        if (state && !*state) {
            if (kill_on_drop_) kill();
            // A killed child, or a detached helper still running, is reaped once it ends
            // rather than left a zombie for the life of this process.
            if (!try_wait().value_or(std::nullopt)) reap_later(pid_);
        }
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
    pid_ = pidfd_ = stdout_fd_ = -1;
}

std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
    if (exit_code_) return exit_code_;
    if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) return std::optional<int>{};
    exit_code_ = decode_status(status);
    return exit_code_;
}

std::expected<std::optional<int>, std::error_code> ChildProcess::wait(
    std::optional<std::chrono::milliseconds> timeout) {
    if (exit_code_) return exit_code_;
    if (!timeout || timeout->count() > 0) common::check_may_block("child wait");
    if (pidfd_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                            : std::chrono::steady_clock::time_point::max();
    for (;;) {
        int wait_ms = -1;
        if (timeout) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd p{pidfd_, POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return std::optional<int>{};
        return try_wait();
    }
}

boost::asio::awaitable<std::expected<std::optional<int>, std::error_code>> ChildProcess::async_wait(
    boost::asio::any_io_executor executor, std::optional<std::chrono::milliseconds> timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (exit_code_) co_return exit_code_;
    if (pidfd_ < 0) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
    // A copy the reactor owns and closes; close-on-exec, so no child keeps it (see spawn).
    int fd = fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(last_error());
    boost::asio::posix::stream_descriptor desc(executor, fd);
    auto ready = [&]() -> boost::asio::awaitable<std::error_code> {
        boost::system::error_code ec;
        co_await desc.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return std::error_code(ec.value(), std::generic_category());
    };
    std::optional<boost::asio::steady_timer> timer;
    if (timeout) timer.emplace(executor, *timeout);
    // A wake-up is only a hint: the child has ended when waitpid says so, and until then the
    // wait goes on (the timer keeps its first deadline).
    for (;;) {
        if (timer) {
            auto which = co_await (ready() || timer->async_wait(boost::asio::use_awaitable));
            if (which.index() == 1) co_return try_wait();
            if (auto ec = std::get<0>(which)) co_return std::unexpected(ec);
        } else if (auto ec = co_await ready()) {
            co_return std::unexpected(ec);
        }
        auto state = try_wait();
        if (!state || *state) co_return state;
        early_wakes.fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t early_child_wakes() { return early_wakes.load(std::memory_order_relaxed); }

std::error_code ChildProcess::kill() {
    if (exit_code_ || pidfd_ < 0) return {};
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return last_error();
    return {};
}

std::expected<CapturedRun, std::error_code> run_capture(ChildSpec spec, std::chrono::milliseconds timeout,
                                                        std::size_t output_limit) {
    common::check_may_block("child run with captured output");
    spec.capture_stdout = true;
    auto child = ChildProcess::spawn(spec);
    if (!child) return std::unexpected(child.error());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return std::max<std::chrono::milliseconds>(ms, std::chrono::milliseconds(0));
    };
    // The child has ended (or been killed) and is reaped before any error is given, unless
    // something holds it at its exit past kReapAfterKill (a tracer, a stuck file system): then
    // the handle's drop reaps it once it ends.
    auto stop = [&](std::errc why) {
        child->kill();
        child->wait(kReapAfterKill);
        return std::unexpected(std::make_error_code(why));
    };
    CapturedRun run;
    char buf[16384];
    for (;;) {
        pollfd p{child->stdout_fd(), POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left().count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return stop(std::errc::timed_out);
        ssize_t got = read(child->stdout_fd(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(last_error());
        if (got == 0) break;
        if (static_cast<std::size_t>(got) > output_limit - run.out.size()) return stop(std::errc::value_too_large);
        run.out.append(buf, static_cast<std::size_t>(got));
    }
    auto code = child->wait(left());
    if (!code) return std::unexpected(code.error());
    if (!*code) return stop(std::errc::timed_out);
    run.exit_code = **code;
    return run;
}

}  // namespace ternivaldo::platform
