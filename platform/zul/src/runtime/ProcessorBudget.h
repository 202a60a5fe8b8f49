#pragma once

#include <optional>
#include <string>

namespace ZulInternal {

// How many processors this process may keep busy at once: the processors of
// its affinity mask (sched_getaffinity), lowered by the CPU quota of its
// control group (cgroup v2 `cpu.max`, or v1 `cpu.cfs_quota_us` over
// `cpu.cfs_period_us`), rounded up and at least 1. The runtime sizes its
// I/O reactors and its dispatch pool from it when their properties leave
// them unset. Read once per process: neither changes under a running
// service often enough to resize thread pools for.
class ProcessorBudget {
public:
    // The budget of this process (read once, then cached).
    static int ofThisProcess();

    // The budget from a file system laid out as /proc and /sys/fs/cgroup
    // (`procRoot` holding self/cgroup, `cgroupRoot` the cgroup mounts) and
    // the count of processors in the affinity mask. Reads nothing else; a
    // file that is missing or unreadable sets no limit.
    static int fromFiles(int affinityProcessors, const std::string& procRoot, const std::string& cgroupRoot);

    // The processors a cgroup v2 `cpu.max` text ("max 100000", "150000
    // 100000") allows; nothing when it sets no limit or is malformed.
    static std::optional<double> quotaV2(const std::string& cpuMax);
    // The same for the v1 pair of `cpu.cfs_quota_us` (-1: no limit) and
    // `cpu.cfs_period_us`.
    static std::optional<double> quotaV1(const std::string& quota, const std::string& period);

    // The affinity count lowered to a quota (rounded up), at least 1.
    static int combine(int affinityProcessors, std::optional<double> quota);
};

}  // namespace ZulInternal
