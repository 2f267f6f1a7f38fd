/*
 * Writes a bash script that plays a long-running program with one child, then follows both
 * processes through the pid files the script leaves in the directory. Nothing here launches the
 * script. It records the grandchild's pid first and its own last, so waiting for the last file is
 * enough to know that both are there. Waiting, reading and the final kill all rest on those two
 * files.
 */
#include "tests/support/fake_stack.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace ternivaldo::testing {

FakeStack::FakeStack(const std::filesystem::path& dir) : FakeStack(dir, Options{}) {}

FakeStack::FakeStack(const std::filesystem::path& dir, Options options)
    : dir_(dir), program_(dir / "fake-node") {
    const std::string trap = options.ignore_term ? "trap '' TERM\ntrap stop INT HUP\n" : "trap stop TERM INT HUP\n";
    // The traps are set before either pid file is written, so once a pid can be read the script
    // already handles signals.
    std::ofstream(program_) << "#!/bin/bash\n"
                               "here=\"$(dirname \"$0\")\"\n"
                               "stop() {\n"
                            << (options.on_term.empty() ? ":" : options.on_term)
                            << "\n  kill \"$grandchild\" 2>/dev/null\n  exit 0\n}\n"
                            << trap
                            << "sleep 300 &\n"
                               "grandchild=$!\n"
                               "echo \"$grandchild\" > \"$here/fake-stack.grandchild\"\n"
                               "echo $$ > \"$here/fake-stack.pid\"\n"
                               // wait returns early when a trapped signal arrives.
                               "while :; do wait \"$grandchild\"; done\n";
    // The temporary stream has closed by now; a script still open for writing could not be
    // executed (ETXTBSY).
    chmod(program_.c_str(), 0755);
}

FakeStack::~FakeStack() {
    // Reads without polling, so a script that never ran costs no 30 s wait here.
    for (const char* name : {"fake-stack.grandchild", "fake-stack.pid"})
        if (auto pid = read_pid(dir_ / name)) ::kill(*pid, SIGKILL);
}

std::optional<pid_t> FakeStack::read_pid(const std::filesystem::path& file) const {
    auto text = read_file(file);
    // The script's `echo` ends with a newline, so text without one is absent or half written: "12"
    // may be the start of "1234\n".
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
}

std::optional<pid_t> FakeStack::pid() const {
    std::optional<pid_t> pid;
    eventually([&] { return (pid = read_pid(dir_ / "fake-stack.pid")).has_value(); }, std::chrono::seconds(30));
    return pid;
}

std::optional<pid_t> FakeStack::grandchild() const {
    (void)pid();  // written after the grandchild's
    return read_pid(dir_ / "fake-stack.grandchild");
}

bool FakeStack::gone(std::chrono::milliseconds bound) const {
    auto child = pid();
    auto grand = grandchild();
    // A script that never reported its pids is not "gone", so a failed start cannot pass for a
    // finished stop.
    if (!child || !grand) return false;
    return eventually([&] { return process_gone(*child) && process_gone(*grand); }, bound);
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // "pid (comm) S ...": the state follows the last parenthesis.
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold spaces or parentheses: in "42 (a) b) Z 1" only the last ')' is
    // followed by the state, two characters on.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace ternivaldo::testing
