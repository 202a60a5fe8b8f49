#include "runtime/ProcessorBudget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace ZulInternal {

namespace {

// The first line of a small file, or nothing when it cannot be read.
std::optional<std::string> firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// A whole non-negative or -1 number, the only forms the cgroup files hold.
std::optional<long long> wholeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || v < -1) return std::nullopt;
    return v;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

int affinityProcessors() {
    // Sized for machines beyond CPU_SETSIZE as well.
    for (int count = CPU_SETSIZE; count <= 64 * CPU_SETSIZE; count *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(count));
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(count));
        CPU_ZERO_S(size, set);
        const int rc = ::sched_getaffinity(0, size, set);
        const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return std::max(n, 1);
        if (errno != EINVAL) break;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// The smallest quota found in `dir` and its parents up to `root`: a
// group's limit holds for every group below it.
template <typename ReadQuota>
std::optional<double> smallestUpTo(const std::string& root, std::string path, ReadQuota readQuota) {
    std::optional<double> smallest;
    while (true) {
        const std::optional<double> q = readQuota(root + path);
        if (q && (!smallest || *q < *smallest)) smallest = q;
        if (path.empty() || path == "/") break;
        const auto slash = path.find_last_of('/');
        path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    return smallest;
}

std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<double> ProcessorBudget::quotaV2(const std::string& cpuMax) {
    std::istringstream in(cpuMax);
    std::string quota, period;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    const auto q = wholeNumber(quota);
    const auto p = wholeNumber(period);
    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> ProcessorBudget::quotaV1(const std::string& quota, const std::string& period) {
    const auto q = wholeNumber(trimmed(quota));
    const auto p = wholeNumber(trimmed(period));
    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;  // -1: no limit
    return static_cast<double>(*q) / static_cast<double>(*p);
}

int ProcessorBudget::combine(int affinity, std::optional<double> quota) {
    int n = std::max(affinity, 1);
    if (quota && *quota > 0) {
        // A fraction of a processor still needs a thread; 1.5 allows two to run part of the time.
        const double up = std::ceil(*quota - 1e-9);
        if (up < static_cast<double>(n)) n = std::max(1, static_cast<int>(up));
    }
    return n;
}

int ProcessorBudget::fromFiles(int affinity, const std::string& procRoot, const std::string& cgroupRoot) {
    std::ifstream in(procRoot + "/self/cgroup");
    std::optional<double> quota;
    std::string line;
    while (in && std::getline(in, line)) {
        // "hierarchy:controllers:path"
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? std::string::npos : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (path.find("..") != std::string::npos) continue;  // never leaves the mount
        if (controllers.empty()) {
            // cgroup v2: the unified hierarchy, mounted at the root or, next
            // to v1 controllers, at "unified".
            for (const std::string& mount : {cgroupRoot, cgroupRoot + "/unified"}) {
                quota = smaller(quota, smallestUpTo(mount, path, [](const std::string& dir) {
                                    const auto text = firstLine(dir + "/cpu.max");
                                    return text ? quotaV2(*text) : std::nullopt;
                                }));
            }
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        bool cpu = false;
        while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
        if (!cpu) continue;
        // cgroup v1: the cpu controller's mount is named after the
        // controllers it holds ("cpu,cpuacct"), often with a link "cpu".
        for (const std::string& mount : {cgroupRoot + "/" + controllers, cgroupRoot + "/cpu"}) {
            quota = smaller(quota, smallestUpTo(mount, path, [](const std::string& dir) {
                                const auto q = firstLine(dir + "/cpu.cfs_quota_us");
                                const auto p = firstLine(dir + "/cpu.cfs_period_us");
                                return q && p ? quotaV1(*q, *p) : std::nullopt;
                            }));
        }
    }
    return combine(affinity, quota);
}

int ProcessorBudget::ofThisProcess() {
    static const int budget = fromFiles(affinityProcessors(), "/proc", "/sys/fs/cgroup");
    return budget;
}

}  // namespace ZulInternal
