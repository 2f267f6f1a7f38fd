// A child process started under supervision: its description and policy kept beside it, its
// exit observed once, a polite-but-bounded stop, and a kill when the handle is dropped.
#pragma once
#include "core/platform/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ternivaldo::stack {

struct ProcessSpec {
    std::string name{};  // a label only
    std::string program{};
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::filesystem::path> cwd{};
};

// Kept with the child for a later restart policy; nothing reads it yet.
struct SupervisorPolicy {
    std::chrono::milliseconds restart_backoff{250};
    std::chrono::milliseconds restart_window{5000};
    unsigned max_restarts = 3;
};

// Null stdin, inherited stdout/stderr, kill-on-drop.
std::expected<platform::ChildProcess, std::error_code> spawn_stack_process(const ProcessSpec& spec);

class SupervisedProcess {
public:
    static std::expected<SupervisedProcess, std::error_code> spawn(const ProcessSpec& spec, SupervisorPolicy policy);

    // Asks the child to end (SIGTERM; on Windows a kill) and waits up to `grace` to see it end;
    // past that it kills (SIGKILL) and waits without a bound, since SIGKILL cannot be refused.
    boost::asio::awaitable<std::expected<void, std::error_code>> stop(boost::asio::any_io_executor executor,
                                                                      std::chrono::milliseconds grace);

    const ProcessSpec& spec() const { return spec_; }
    const SupervisorPolicy& policy() const { return policy_; }
    std::optional<int> exit_code() const { return exit_code_; }
    bool exited() const { return exited_; }
    pid_t pid() const { return child_.pid(); }

private:
    SupervisedProcess(platform::ChildProcess child, ProcessSpec spec, SupervisorPolicy policy)
        : child_(std::move(child)), spec_(std::move(spec)), policy_(policy) {}
    void terminate();
    std::expected<void, std::error_code> record(std::expected<std::optional<int>, std::error_code> outcome);

    // Dropping the handle kills a child that still runs (the child handle's kill-on-drop).
    platform::ChildProcess child_;
    ProcessSpec spec_;
    SupervisorPolicy policy_;
    std::optional<int> exit_code_;
    bool exited_ = false;
};

}  // namespace ternivaldo::stack
