// How many CPUs this process may keep busy at once, which sizes the gateway's connection loops
// and blocking pool: a container, a sandboxed desktop or `taskset` gives a process fewer CPUs
// than the machine has, and threads beyond them only wait for one another.
#pragma once
#include <filesystem>
#include <optional>

namespace ternivaldo::platform {

// The CPUs of the calling thread's affinity mask (which a thread inherits from its creator, so
// at the start the process's own), fewer when a CPU quota allows less time than that: a cgroup
// quota on Linux, a job object's hard cap on Windows. A quota of a CPU and a half counts as two.
// At least 1.
unsigned usable_cpus();

// The CPU time a Linux cgroup quota allows, in CPUs (1.5: one and a half CPUs' time in each
// period), read below `root` ("/" on a live system) from proc/self/cgroup, proc/self/mountinfo
// and the cgroup hierarchies they name: cpu.max on cgroup v2, cpu.cfs_quota_us and
// cpu.cfs_period_us on v1. The tightest quota from the process's own group up to the top of its
// hierarchy counts. None when no quota applies or nothing can be read.
std::optional<double> cgroup_cpu_limit(const std::filesystem::path& root = "/");

}  // namespace ternivaldo::platform
