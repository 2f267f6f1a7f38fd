// What the kernel says of a thread's scheduling, for the tests of thread priorities.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ternivaldo::testing {

// Why a slice test skips: scheduler slices came with Linux 6.12, and Debian 12's own kernel is
// older (6.1), so there the loops run on the default slice.
inline constexpr const char* kNoSlices = "this kernel has no scheduler slices (they came with Linux 6.12; "
                                         "Debian 12's own kernel is 6.1)";

// "se.slice" of a /proc/<id>/sched text, in nanoseconds; none on kernels without slices.
inline std::optional<long> slice_ns_in(const std::string& sched) {
    std::istringstream lines(sched);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("se.slice", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
    return std::nullopt;
}

// The calling thread's slice.
inline std::optional<long> own_slice_ns() {
    std::ifstream file("/proc/thread-self/sched");
    std::stringstream text;
    text << file.rdbuf();
    return slice_ns_in(text.str());
}

inline int own_nice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

}  // namespace ternivaldo::testing
