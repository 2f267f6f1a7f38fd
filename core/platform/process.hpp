// Child processes: started from an argument vector (never through a shell), waited for through
// a pidfd, so a wait can sit on an Asio executor or block with a bound.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace ternivaldo::platform {

// Where a child's standard error goes. A child's complaints are ours to read or drop, never
// printed on the user's terminal as if they were the program's own; only a child whose
// output is part of what the user runs (the local stack) inherits it.
enum class ChildStderr { discard, inherit };

struct ChildSpec {
    std::string program{};                                     // a path, or a name found on PATH
    std::vector<std::string> args{};                            // without the program itself
    std::vector<std::pair<std::string, std::string>> env{};     // added over the inherited environment
    std::optional<std::filesystem::path> cwd{};                 // absent: the parent's folder
    bool kill_on_drop = true;                                   // false for a detached helper
    bool capture_stdout = false;                                // stdout into a pipe, read by run_capture
    ChildStderr stderr_to = ChildStderr::discard;
    std::vector<int> inherit_fds{};                             // kept open in the child; all others past stderr close
};

// One started child. Not shared between threads; move it to hand it over.
class ChildProcess {
public:
    // A program that cannot be found or run, or a missing working folder, is an error here,
    // never a child that exits 127.
    static std::expected<ChildProcess, std::error_code> spawn(const ChildSpec& spec);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills a child that may still run when kill_on_drop was set; does not wait for it.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool reaped() const { return exit_code_.has_value(); }

    // The exit code without waiting: absent while the child runs. A child ended by a signal
    // reports 128 + the signal number, as a shell would.
    std::expected<std::optional<int>, std::error_code> try_wait();
    // Blocks until the child ends, or until `timeout` passes (then absent).
    std::expected<std::optional<int>, std::error_code> wait(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Waits on the executor without blocking a thread; `timeout` as in wait().
    boost::asio::awaitable<std::expected<std::optional<int>, std::error_code>> async_wait(
        boost::asio::any_io_executor executor,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // SIGKILL; a child already ended (or reaped) is not an error.
    std::error_code kill();

    // The read end of the captured standard output (-1 when not captured). The caller may
    // read it; the handle closes it.
    int stdout_fd() const { return stdout_fd_; }

private:
    ChildProcess(pid_t pid, int pidfd, int stdout_fd, bool kill_on_drop)
        : pid_(pid), pidfd_(pidfd), stdout_fd_(stdout_fd), kill_on_drop_(kill_on_drop) {}
    void release() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdout_fd_ = -1;
    bool kill_on_drop_ = true;
    std::optional<int> exit_code_;
};

struct CapturedRun {
    int exit_code = 0;
    std::string out;  // everything the child wrote to standard output
};

// How often an async_wait woke while its child still ran (a reactor's stale readiness; the
// wait goes on), over the life of the process: for the test that must see one happen.
std::uint64_t early_child_wakes();

inline constexpr std::size_t kCaptureLimit = 64u << 20;

// Runs a child to its end and collects its standard output (stderr as `spec.stderr_to` says). When
// `timeout` passes first the child is killed and reaped and the error is
// std::errc::timed_out; when it writes more than `output_limit` bytes, likewise with
// std::errc::value_too_large. A killed child that has not ended a second after the kill is
// reaped later, once it ends, and the error is given at once.
std::expected<CapturedRun, std::error_code> run_capture(ChildSpec spec, std::chrono::milliseconds timeout,
                                                        std::size_t output_limit = kCaptureLimit);

}  // namespace ternivaldo::platform
