// A stand-in for the local stack's Node program (TERNIVALDO_NODE_BIN): a shell script that
// records its pid, starts a long-lived grandchild (as the real stack starts its servers) and,
// asked politely (SIGTERM, SIGINT, SIGHUP), ends the grandchild and then itself. Only a stop
// that asks first leaves no grandchild behind; SIGKILL orphans it.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ternivaldo::testing {

class FakeStack {
public:
    struct Options {
        bool ignore_term = false;  // refuses SIGTERM, so only the kill past the grace ends it
        // Runs in the script when it is asked to stop, before it ends its grandchild (bash).
        std::string on_term{};
    };
    // Writes the script into `dir` (which must outlive this object).
    explicit FakeStack(const std::filesystem::path& dir);
    FakeStack(const std::filesystem::path& dir, Options options);
    // Kills whatever is left, so a failed test leaves no processes behind.
    ~FakeStack();
    FakeStack(const FakeStack&) = delete;
    FakeStack& operator=(const FakeStack&) = delete;

    const std::filesystem::path& program() const { return program_; }
    // Both pids once the script has started its grandchild (bound 30 s).
    std::optional<pid_t> pid() const;
    std::optional<pid_t> grandchild() const;
    // True once neither the script nor its grandchild runs any more (a zombie counts as gone).
    bool gone(std::chrono::milliseconds bound) const;
    // The file the script's `on_term` may write to.
    std::filesystem::path note() const { return dir_ / "fake-stack.note"; }

private:
    std::optional<pid_t> read_pid(const std::filesystem::path& file) const;
    std::filesystem::path dir_;
    std::filesystem::path program_;
};

// The process does not run: absent, or a zombie waiting for its parent.
bool process_gone(pid_t pid);

}  // namespace ternivaldo::testing
