/*
 * Walks the numeric entries of /proc and keeps each process whose stat line shows state Z and this
 * process as parent.
 */
#include "tests/support/zombies.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ternivaldo::testing {

std::vector<pid_t> zombie_children() {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // A process can vanish between the directory read and this open; its entry is then
        // skipped.
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // For "12 (a) b) Z 7" the text after the last parenthesis is " Z 7", giving state Z and
        // parent 7.
        std::istringstream rest(stat.substr(close + 1));
        char state = '?';
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == 'Z' && parent == self) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

}  // namespace ternivaldo::testing
