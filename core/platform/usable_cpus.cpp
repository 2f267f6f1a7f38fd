#include "core/platform/usable_cpus.hpp"

#include "core/common/thread_role.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#include <unistd.h>

#include <memory>
#endif

namespace ternivaldo::platform {

namespace {

// A limit in CPUs counts as the whole CPUs it touches, and never as none.
unsigned whole_cpus(double limit) { return static_cast<unsigned>(std::max(1.0, std::ceil(limit))); }

unsigned at_least_one(unsigned cpus) { return cpus > 0 ? cpus : std::max(1u, std::thread::hardware_concurrency()); }

std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<long long> whole_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> share_of_cpus(std::optional<long long> quota, std::optional<long long> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // -1 and "max": no quota
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

// cgroup v2: "max 100000" or "<quota> <period>", in microseconds.
std::optional<double> v2_limit(const std::filesystem::path& group) {
    std::istringstream text(read_small_file(group / "cpu.max"));
    std::string quota, period;
    if (!(text >> quota >> period)) return std::nullopt;
    return share_of_cpus(whole_number(quota), whole_number(period));
}

std::optional<double> v1_limit(const std::filesystem::path& group) {
    return share_of_cpus(whole_number(read_small_file(group / "cpu.cfs_quota_us")),
                         whole_number(read_small_file(group / "cpu.cfs_period_us")));
}

// mountinfo writes a space, a tab, a line break and a backslash in a path as \040, \011, \012, \134.
std::string unescape_mount_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A mounted cgroup hierarchy: the group at its mount point, and the folder it is mounted on.
struct Hierarchy {
    std::string mount_root;
    std::string mount_point;
};

bool names_cpu_controller(std::string_view list) {
    const auto names = split(list, ',');
    return std::ranges::find(names, "cpu") != names.end();
}

// The cgroup v2 mount and the v1 mount that holds the cpu controller, from mountinfo lines:
// "<id> <parent> <dev> <root> <mount point> <options> [<optional>...] - <type> <source> <super options>".
void find_hierarchies(std::string_view mountinfo, std::optional<Hierarchy>& v2, std::optional<Hierarchy>& v1_cpu) {
    for (const auto line : split(mountinfo, '\n')) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto fields = split(line.substr(0, dash), ' ');
        const auto tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) continue;
        Hierarchy found{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
        if (tail[0] == "cgroup2" && !v2) v2 = std::move(found);
        else if (tail[0] == "cgroup" && names_cpu_controller(tail[2]) && !v1_cpu) v1_cpu = std::move(found);
    }
}

// The process's group within a hierarchy, relative to its mount point. A group outside what is
// mounted (another cgroup namespace's, "/.."-paths) counts as the mount point's own.
std::filesystem::path group_below_mount(const Hierarchy& hierarchy, std::string_view group) {
    std::string_view root = hierarchy.mount_root;
    if (root == "/") root = "";
    if (!group.starts_with(root) || (group.size() > root.size() && group[root.size()] != '/')) return {};
    const std::filesystem::path relative = std::filesystem::path(group.substr(root.size())).relative_path();
    if (std::find(relative.begin(), relative.end(), std::filesystem::path("..")) != relative.end()) return {};
    return relative;
}

// Keeps the lower of two limits, where none is no limit.
void keep_tightest(std::optional<double>& tightest, std::optional<double> limit) {
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
}

// The tightest limit from the group up to the hierarchy's mount point.
template <class ReadLimit>
std::optional<double> tightest_limit(const std::filesystem::path& root, const Hierarchy& hierarchy,
                                     std::string_view group, ReadLimit read_limit) {
    const auto top = root / std::filesystem::path(hierarchy.mount_point).relative_path();
    std::optional<double> tightest;
    for (auto below = group_below_mount(hierarchy, group);; below = below.parent_path()) {
        keep_tightest(tightest, read_limit(top / below));
        if (below.empty()) return tightest;
    }
}

}  // namespace

std::optional<double> cgroup_cpu_limit(const std::filesystem::path& root) {
    common::check_may_block("cgroup CPU quota");
    std::optional<Hierarchy> v2, v1_cpu;
    find_hierarchies(read_small_file(root / "proc/self/mountinfo"), v2, v1_cpu);
    std::optional<double> tightest;
    // "<id>:<controllers>:<group>": v2's line is "0::<group>"; a v1 line lists its controllers.
    const std::string groups = read_small_file(root / "proc/self/cgroup");
    for (const auto line : split(groups, '\n')) {
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto controllers = line.substr(first + 1, second - first - 1);
        const auto group = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty() && v2)
            keep_tightest(tightest, tightest_limit(root, *v2, group, v2_limit));
        else if (names_cpu_controller(controllers) && v1_cpu)
            keep_tightest(tightest, tightest_limit(root, *v1_cpu, group, v1_limit));
    }
    return tightest;
}

#ifdef _WIN32

unsigned usable_cpus() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    unsigned cpus = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        cpus = static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
    cpus = at_least_one(cpus);
    // A job object's hard cap, in hundredths of a percent of every CPU of the machine.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof(rate), nullptr) &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP)) {
        const double all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        cpus = std::min(cpus, whole_cpus(all * rate.CpuRate / 10000.0));
    }
    return cpus;
}

#else

unsigned usable_cpus() {
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    const int slots = static_cast<int>(std::max(configured, 1024L));
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(slots), [](cpu_set_t* s) { CPU_FREE(s); });
    const std::size_t size = CPU_ALLOC_SIZE(slots);
    unsigned cpus = 0;
    if (set && sched_getaffinity(0, size, set.get()) == 0) cpus = static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    cpus = at_least_one(cpus);
    if (const auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, whole_cpus(*limit));
    return cpus;
}

#endif

}  // namespace ternivaldo::platform
