#include "core/platform/thread_priority.hpp"

#if defined(_WIN32)

#include <windows.h>

namespace ternivaldo::platform {

void set_current_thread_priority(ThreadPriority priority) {
    SetThreadPriority(GetCurrentThread(),
                      priority == ThreadPriority::answering ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace ternivaldo::platform

#else

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace ternivaldo::platform {

namespace {

// The kernel's struct sched_attr; glibc of Debian 12 declares neither it nor sched_setattr.
struct SchedAttr {
    std::uint32_t size = sizeof(SchedAttr);
    std::uint32_t policy = 0;  // SCHED_OTHER
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime_ns = 0;  // for SCHED_OTHER: the slice, where the kernel has them
    std::uint64_t deadline_ns = 0;
    std::uint64_t period_ns = 0;
    std::uint32_t util_min = 0;
    std::uint32_t util_max = 0;
};

constexpr std::uint64_t kResetOnFork = 0x01;
// The shortest slice the kernel takes. A loop's burst (one request or a few) fits in it.
constexpr std::uint64_t kAnsweringSliceNs = 100'000;
constexpr int kBackgroundNice = 10;

// The calling thread's niceness, which it took from the thread that started it.
std::optional<int> own_nice() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno != 0) return std::nullopt;
    return nice;
}

}  // namespace

void set_current_thread_priority(ThreadPriority priority) {
    if (priority == ThreadPriority::background) {
        // Never above the loops, which keep the niceness the program was started with.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::max(kBackgroundNice, own_nice().value_or(0)));
        return;
    }
    // Reset on fork: curl's resolver threads and the children a loop starts take the default
    // slice, so that nothing long-running inherits the loops' right to cut in.
    SchedAttr attr;
    attr.nice = own_nice().value_or(0);  // a program started under `nice` stays so
    attr.flags = kResetOnFork;
    attr.runtime_ns = kAnsweringSliceNs;
    syscall(SYS_sched_setattr, 0, &attr, 0u);
}

}  // namespace ternivaldo::platform

#endif
