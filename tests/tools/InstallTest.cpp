// The install rules: everything installed into a temporary prefix is
// enough for the host to start the service and for corvane-admin to use it.

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TessaryProcess.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace CorvaneTestSupport;

TEST(InstallTest, HostStartsFromThePrefixAndAdminAnswers) {
    TempDir prefix("corvane-tools");
    RunResult install = run({CORVANE_TOOLS_CMAKE, "--install", CORVANE_TOOLS_BUILD_DIR, "--prefix",
                             prefix.path().string()},
                            {}, 240s);
    ASSERT_EQ(install.rc, 0) << install.out << install.err;

    const std::filesystem::path root = prefix.path();
    for (const char* file : {"bin/tessary", "bin/corvane-admin", "etc/corvane/corvane.conf",
                             "include/Corvane/Corvane.h", "lib/systemd/system/corvane.service",
                             "share/doc/corvane/copyright", "share/doc/corvane/changelog.gz"}) {
        EXPECT_TRUE(std::filesystem::exists(root / file)) << file;
    }

    TempDir serviceHome("corvane-tools");
    TessaryProcess service(serviceHome.path());
    service.setProgram((root / "bin/tessary").string());
    service.setBaseConfig(root / "etc/corvane/corvane.conf");
    service.start();
    TempDir home("corvane-tools");
    const std::vector<std::string> env = {"HOME=" + home.path().string()};
    const std::string admin = (root / "bin/corvane-admin").string();
    RunResult create = run({admin, "--manager", service.managerProxyText(), "create", "installed"}, env);
    ASSERT_EQ(create.rc, 0) << create.err;
    RunResult list = run({admin, "--manager", service.managerProxyText(), "list"}, env);
    EXPECT_EQ(list.rc, 0) << list.err;
    EXPECT_EQ(list.out, "installed\n");
}
