// The processors the runtime sizes its threads from: the affinity count
// lowered by a cgroup quota, read from cgroup v1 and v2 layouts made in a
// temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/ProcessorBudget.h"
#include "support/TempDir.h"

namespace {

using ZulInternal::ProcessorBudget;
namespace fs = std::filesystem;

// Missing parent folders are made first, since an ofstream does not create them. A file that
// exists is replaced, which lets a test change a quota between two calls of fromFiles.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// The number of processors is the quota divided by the period, so 150000 over 100000 gives 1.5.
// The fraction is kept here; rounding is the work of combine. An empty optional stands both for
// "no limit" and for text that cannot be used.
TEST(ProcessorBudgetTest, QuotaTextsGiveProcessorsOrNoLimit) {
    EXPECT_EQ(ProcessorBudget::quotaV2("max 100000"), std::nullopt);
    EXPECT_DOUBLE_EQ(*ProcessorBudget::quotaV2("150000 100000"), 1.5);
    EXPECT_DOUBLE_EQ(*ProcessorBudget::quotaV2("200000 100000\n"), 2.0);
    // Empty text, a lone number, a quota that is no number, a zero period, then a negative and a
    // zero quota: none of them may become a limit.
    for (const char* bad : {"", "100000", "x 100000", "100000 0", "-5 100000", "0 100000"}) {
        EXPECT_EQ(ProcessorBudget::quotaV2(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(ProcessorBudget::quotaV1("-1", "100000"), std::nullopt);
    EXPECT_DOUBLE_EQ(*ProcessorBudget::quotaV1("50000\n", "100000\n"), 0.5);
    EXPECT_EQ(ProcessorBudget::quotaV1("50000", "0"), std::nullopt);
    EXPECT_EQ(ProcessorBudget::quotaV1("abc", "100000"), std::nullopt);
}

TEST(ProcessorBudgetTest, AQuotaLowersTheAffinityCountRoundedUpNeverBelowOne) {
    struct Case {
        int affinity;
        std::optional<double> quota;
        int expected;
    };
    // With 15 processors a quota of 1.5 rounds up to 2 and one of 0.2 to 1. A quota of 8 cannot
    // raise an affinity of 4, and an affinity of 0 still yields 1.
    for (const Case& c : {Case{15, std::nullopt, 15}, Case{15, 2.0, 2}, Case{15, 1.5, 2}, Case{15, 0.2, 1},
                          Case{4, 8.0, 4}, Case{0, std::nullopt, 1}}) {
        EXPECT_EQ(ProcessorBudget::combine(c.affinity, c.quota), c.expected)
            << c.affinity << " " << (c.quota ? *c.quota : -1);
    }
}

TEST(ProcessorBudgetTest, ReadsTheV2QuotaOfTheGroupAndItsParents) {
    CorvaneTestSupport::TempDir dir;
    write(dir.path() / "proc/self/cgroup", "0::/service/worker");
    write(dir.path() / "cgroup/cpu.max", "max 100000");
    // The one real limit between the root and the group: 300000 / 100000 = 3. Looking only at the
    // worker's own file, which says max, would leave 15.
    write(dir.path() / "cgroup/service/cpu.max", "300000 100000");
    write(dir.path() / "cgroup/service/worker/cpu.max", "max 100000");
    EXPECT_EQ(ProcessorBudget::fromFiles(15, (dir.path() / "proc").string(), (dir.path() / "cgroup").string()), 3);

    // The group's own quota below its parent's wins.
    write(dir.path() / "cgroup/service/worker/cpu.max", "100000 100000");
    EXPECT_EQ(ProcessorBudget::fromFiles(15, (dir.path() / "proc").string(), (dir.path() / "cgroup").string()), 1);
}

TEST(ProcessorBudgetTest, ReadsTheV1CpuControllerNextToOthers) {
    CorvaneTestSupport::TempDir dir;
    write(dir.path() / "proc/self/cgroup", "4:memory:/box\n2:cpu,cpuacct:/box\n0::/");
    write(dir.path() / "cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "250000");
    write(dir.path() / "cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000");
    write(dir.path() / "cgroup/memory/box/cpu.cfs_quota_us", "100000");  // not the cpu controller
    write(dir.path() / "cgroup/memory/box/cpu.cfs_period_us", "100000");
    // 250000 / 100000 is 2.5, rounded up to 3. The quota in the memory folder would have given 1.
    EXPECT_EQ(ProcessorBudget::fromFiles(15, (dir.path() / "proc").string(), (dir.path() / "cgroup").string()), 3);
}

TEST(ProcessorBudgetTest, MissingOrStrangeFilesSetNoLimit) {
    CorvaneTestSupport::TempDir dir;
    EXPECT_EQ(ProcessorBudget::fromFiles(6, (dir.path() / "proc").string(), (dir.path() / "cgroup").string()), 6);
    // Joined to cgroup/cpu, the path /../../etc names the etc folder written below, whose files
    // would give 1; the expected 6 shows that they do not count. The last line names a group that
    // has no folder.
    write(dir.path() / "proc/self/cgroup", "garbage\n1:cpu:/../../etc\n0::/gone");
    write(dir.path() / "etc/cpu.cfs_quota_us", "100000");
    write(dir.path() / "etc/cpu.cfs_period_us", "100000");
    EXPECT_EQ(ProcessorBudget::fromFiles(6, (dir.path() / "proc").string(), (dir.path() / "cgroup").string()), 6);
}

TEST(ProcessorBudgetTest, ThisProcessHasAtLeastOne) { EXPECT_GE(ProcessorBudget::ofThisProcess(), 1); }

}  // namespace
