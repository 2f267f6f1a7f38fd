#include "core/stack/supervised_process.hpp"

#include <csignal>

namespace ternivaldo::stack {

std::expected<platform::ChildProcess, std::error_code> spawn_stack_process(const ProcessSpec& spec) {
    return platform::ChildProcess::spawn({
        .program = spec.program,
        .args = spec.args,
        .env = spec.env,
        .cwd = spec.cwd,
        .kill_on_drop = true,
        .capture_stdout = false,
        .stderr_to = platform::ChildStderr::inherit,  // the stack's log is the user's to see
    });
}

std::expected<SupervisedProcess, std::error_code> SupervisedProcess::spawn(const ProcessSpec& spec,
                                                                           SupervisorPolicy policy) {
    auto child = spawn_stack_process(spec);
    if (!child) return std::unexpected(child.error());
    return SupervisedProcess(std::move(*child), spec, policy);
}

std::expected<void, std::error_code> SupervisedProcess::record(
    std::expected<std::optional<int>, std::error_code> outcome) {
    exited_ = true;
    if (!outcome) return std::unexpected(outcome.error());
    exit_code_ = *outcome;
    return {};
}

void SupervisedProcess::terminate() {
#ifdef _WIN32
    (void)child_.kill();
#else
    // Not yet reaped, so the pid still names our child (at worst a zombie).
    if (!child_.reaped()) (void)::kill(child_.pid(), SIGTERM);
#endif
}

boost::asio::awaitable<std::expected<void, std::error_code>> SupervisedProcess::stop(
    boost::asio::any_io_executor executor, std::chrono::milliseconds grace) {
    if (exited_) co_return std::expected<void, std::error_code>{};
    // A child that already ended is only recorded; a failed poll counts as still running.
    if (auto polled = child_.try_wait(); polled && *polled) co_return record(*polled);
    // The polite request first, so the stack can end its own servers; SIGKILL only past the grace.
    terminate();
    auto outcome = co_await child_.async_wait(executor, grace);
    if (outcome && !*outcome) {
        (void)child_.kill();
        outcome = co_await child_.async_wait(executor);
    }
    co_return record(outcome);
}

}  // namespace ternivaldo::stack
