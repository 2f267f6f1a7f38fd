/*
 * Reads and raises the soft descriptor limit through getrlimit and setrlimit; the Windows build
 * answers 0 to both.
 */
#include "core/platform/open_files.hpp"

#if defined(_WIN32)

namespace ternivaldo::platform {

// Windows has no per-process soft limit on sockets to raise.
unsigned long raise_open_file_limit() { return 0; }

unsigned long open_file_limit() { return 0; }

}  // namespace ternivaldo::platform

#else

#include <sys/resource.h>

namespace ternivaldo::platform {

unsigned long raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Updated only once setrlimit succeeds: 1024 with a hard limit of 4096 returns 4096, or
        // 1024 if refused.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned long open_file_limit() {
    rlimit limit{};
    // An unlimited soft limit has no number to report, so it gives 0, as a failed query does.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace ternivaldo::platform

#endif
