// Keeps the calling thread, and every thread it starts meanwhile, on one CPU: a test of a race
// that a busy machine brings out (a thread switched out between two steps) makes it common.
#pragma once
#include <sched.h>

namespace ternivaldo::testing {

class OnOneCpu {
public:
    // The first CPU the thread may use; a system that refuses leaves it as it was.
    OnOneCpu() {
        if (sched_getaffinity(0, sizeof(before_), &before_) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &before_)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
            return;
        }
    }
    ~OnOneCpu() {
        if (pinned_) sched_setaffinity(0, sizeof(before_), &before_);
    }
    OnOneCpu(const OnOneCpu&) = delete;
    OnOneCpu& operator=(const OnOneCpu&) = delete;

    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

}  // namespace ternivaldo::testing
