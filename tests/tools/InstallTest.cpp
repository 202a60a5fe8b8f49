// The install rules: everything installed into a temporary prefix is
// enough for the host to start the service and for corvane-admin to use it.

#include "ChildProcess.h"
#include "ServiceInstance.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace CorvaneTest;

TEST(InstallTest, HostStartsFromThePrefixAndAdminAnswers) {
    TempDir prefix;
    RunResult install = run({CORVANE_TOOLS_CMAKE, "--install", CORVANE_TOOLS_BUILD_DIR, "--prefix",
                             prefix.path()},
                            {}, 240s);
    ASSERT_EQ(install.rc, 0) << install.out << install.err;

    const std::filesystem::path root = prefix.path();
    for (const char* file : {"bin/tessary", "bin/corvane-admin", "etc/corvane/corvane.conf",
                             "include/Corvane/Corvane.h", "lib/systemd/system/corvane.service"}) {
        EXPECT_TRUE(std::filesystem::exists(root / file)) << file;
    }

    ServiceInstance service((root / "bin/tessary").string(),
                            (root / "etc/corvane/corvane.conf").string());
    TempDir home;
    const std::vector<std::string> env = {"HOME=" + home.path()};
    const std::string admin = (root / "bin/corvane-admin").string();
    RunResult create = run({admin, "--manager", service.managerProxy(), "create", "installed"}, env);
    ASSERT_EQ(create.rc, 0) << create.err;
    RunResult list = run({admin, "--manager", service.managerProxy(), "list"}, env);
    EXPECT_EQ(list.rc, 0) << list.err;
    EXPECT_EQ(list.out, "installed\n");
}
