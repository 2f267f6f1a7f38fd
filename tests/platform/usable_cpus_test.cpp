/*
 * Checks how many CPUs a process may use, from the two sources that restrict it: cgroup quotas and
 * the thread's affinity mask. The quota test builds a small file tree for each row of a table,
 * with the two `/proc/self` files and the cgroup files they lead to, and hands its root to
 * cgroup_cpu_limit, so the machine's own cgroups play no part. The affinity test works on the real
 * system and changes the mask only on a thread of its own.
 */
#include "core/platform/usable_cpus.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ternivaldo::platform {
namespace {

// mountinfo lines as the kernel writes them, for the hierarchies the cases mount.
constexpr std::string_view kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// The controllers stand in the options at the end of the line, here `cpu,cpuacct`. The mount point
// has a comma in its name too, so it must not be split there.
constexpr std::string_view kV1CpuMount =
    "35 25 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
// `cpuset` begins with `cpu`, so a controller has to be compared as a whole name.
constexpr std::string_view kV1CpusetMount =
    "36 25 0:31 / /sys/fs/cgroup/cpuset rw,nosuid,nodev,noexec,relatime shared:10 - cgroup cgroup rw,cpuset\n";
constexpr std::string_view kRootMount = "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";

// One tree and the limit expected from it, in CPUs; no value means no quota. The names in `files`
// are relative to the root, hence without a leading slash.
struct Case {
    std::string_view what;
    std::string mountinfo;
    std::string_view cgroup;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    std::optional<double> limit;
};

TEST(UsableCpus, CgroupQuotasFromTheProcesssGroupUpToTheTop) {
    const std::string v2 = std::string(kRootMount) + std::string(kV2Mount);
    // cpuset comes before cpu, so taking the first v1 mount for the right one would look in the
    // wrong folder.
    const std::string v1 = std::string(kRootMount) + std::string(kV1CpusetMount) + std::string(kV1CpuMount);
    // A limit is quota divided by period: 150000 / 100000 gives 1.5, and in v1, where the two
    // stand in separate files, 100000 / 50000 gives 2. Along the way up the smallest wins: 0.5 in
    // the group against 3 in its parent gives 0.5. `max`, -1, 0 and text that is no number count
    // as no quota. In the container row the group equals the mount's root `/docker/abc`, so
    // nothing is left to append and the files lie right at the mount point. The kernel writes a
    // space in a mount point as octal `\040`.
    const Case kCases[] = {
        {"v2, one CPU", v2, "0::/app.slice/run.scope\n",
         {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "100000 100000\n"}}, 1.0},
        {"v2, a CPU and a half", v2, "0::/app.slice/run.scope\n",
         {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "150000 100000\n"}}, 1.5},
        {"v2, no quota anywhere", v2, "0::/app.slice/run.scope\n",
         {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2, a parent's quota holds for its child", v2, "0::/app.slice/run.scope\n",
         {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/app.slice/cpu.max", "200000 100000\n"}},
         2.0},
        {"v2, the tightest of a group and its parent", v2, "0::/app.slice/run.scope\n",
         {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "50000 100000\n"},
          {"sys/fs/cgroup/app.slice/cpu.max", "300000 100000\n"}},
         0.5},
        {"v2, what is no quota", v2, "0::/a\n",
         {{"sys/fs/cgroup/a/cpu.max", "0 100000\n"}, {"sys/fs/cgroup/cpu.max", "ten 100000\n"}}, std::nullopt},
        {"v1, cpu beside cpuacct", v1, "5:cpuset:/\n4:cpu,cpuacct:/box\n",
         {{"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "50000\n"}},
         2.0},
        {"v1, a quota of -1 is none", v1, "4:cpu,cpuacct:/box\n",
         {{"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1, cpuset is not cpu", std::string(kRootMount) + std::string(kV1CpusetMount), "5:cpuset:/box\n",
         {{"sys/fs/cgroup/cpuset/box/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpuset/box/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"a container: its group is the mount's own root", std::string(kRootMount) +
             "1200 1190 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n",
         "4:cpu,cpuacct:/docker/abc\n",
         {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         3.0},
        {"a group outside what is mounted counts as the mount's", v2, "0::/../other\n",
         {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}, {"sys/other/cpu.max", "900000 100000\n"}}, 1.0},
        {"a mount point with a space", std::string(kRootMount) +
             "30 23 0:26 / /sys/fs/cgroup\\040two rw - cgroup2 cgroup2 rw\n",
         "0::/a\n", {{"sys/fs/cgroup two/a/cpu.max", "200000 100000\n"}}, 2.0},
        {"hybrid: v2 without the cpu controller, v1 with it", v2 + std::string(kV1CpuMount),
         "4:cpu,cpuacct:/\n0::/\n",
         {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         1.0},
        {"no cgroup files at all", std::string(kRootMount), "", {}, std::nullopt},
    };
    for (const auto& c : kCases) {
        // A new root for each row, so no quota file of an earlier row is found by a later one.
        testing::TempDir root;
        root.write("proc/self/mountinfo", c.mountinfo);
        root.write("proc/self/cgroup", c.cgroup);
        for (const auto& [name, content] : c.files) root.write(name, content);
        // Compared without a tolerance: the expected limits, such as 0.5 and 1.5, are exact in
        // binary.
        EXPECT_EQ(cgroup_cpu_limit(root.path()), c.limit) << c.what;
    }
}

// The count follows the affinity mask: a thread pinned to one CPU, and any thread it starts,
// may use one.
TEST(UsableCpus, FollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_GE(usable_cpus(), 1u);
    // Only bounds, since the exact count depends on the machine that runs the test.
    EXPECT_LE(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    // The first CPU this process may use, not simply CPU 0, which a container's mask may leave
    // out; pinning to a CPU that is not allowed would fail.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    // A failed ASSERT inside the lambda leaves only the lambda. These then stay empty and the
    // comparisons below fail.
    std::optional<unsigned> pinned, started_by_pinned;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Pid 0 means the calling thread, so the test's main thread keeps its mask. Linux hands
        // the mask on to threads started afterwards, which the inner thread checks.
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        pinned = usable_cpus();
        std::thread([&] { started_by_pinned = usable_cpus(); }).join();
    }).join();
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(started_by_pinned, 1u);
}

}  // namespace
}  // namespace ternivaldo::platform
