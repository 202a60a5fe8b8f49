/*
 * Checks how connections open, refuse and share an environment file, and how file-level trouble
 * surfaces: bad names, an unusable home folder, foreign or damaged content, a full disk and a
 * fork. The fixture gives each test a temporary folder and a communicator pointing below it. Two
 * tests run part of their work in a forked child, which reports through its exit code because
 * assertions made there would not reach the parent.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DurolithTestSupport.h"

namespace {

namespace fs = std::filesystem;
using DurolithTest::StringMap;
using namespace std::string_literals;

// The iterator's own descriptor on /proc/self/fd is counted as well, so only a comparison of two
// results means something.
std::size_t openFileCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class ConnectionTest : public ::testing::Test {
protected:
    // Must stay declared before communicator_, whose initialiser reads the path. The "/home"
    // subfolder does not exist yet; opening a connection makes it.
    DurolithTest::TempHome home_;
    Zul::CommunicatorPtr communicator_ = DurolithTest::makeCommunicator(home_.path() + "/home");
};

TEST_F(ConnectionTest, EnvironmentIsOneFileInTheHomeFolderMadeWithItsParents) {
    // Replaces the home set by the fixture. Three levels are missing here, so making just the last
    // folder would not be enough.
    communicator_->getProperties()->setProperty("Durolith.Home", home_.path() + "/a/b/c");
    auto connection = Durolith::createConnection(communicator_, "svc");
    EXPECT_EQ(connection->getName(), "svc");
    EXPECT_EQ(connection->getCommunicator().get(), communicator_.get());
    StringMap(connection, "topics").put({"k", "v"});
    EXPECT_TRUE(fs::is_regular_file(home_.path() + "/a/b/c/svc.db"));
}

TEST_F(ConnectionTest, NamesThatWouldLeaveTheHomeFolderAreRefused) {
    // The s suffix keeps the zero byte and what follows it. Without it the string would end at
    // "nul", which is an acceptable name.
    const std::vector<std::string> badEnvironments = {"",    ".",        "..",   "../escape",
                                                      "a/b", "/tmp/abs", "a\\b", "nul\0byte"s};
    for (const std::string& name : badEnvironments) {
        EXPECT_THROW(Durolith::createConnection(communicator_, name), Durolith::DatabaseException)
            << "environment name of " << name.size() << " bytes";
    }
    // From the home folder "<temp>/home", the name "../escape" would resolve to
    // "<temp>/escape.db", so that is where a stray file would appear.
    EXPECT_FALSE(fs::exists(home_.path() + "/escape.db"));

    auto connection = Durolith::createConnection(communicator_, "env");
    // SQLite reserves names starting with "sqlite_" whatever their case, hence the mixed-case
    // entry. Plain "sqlite" lacks the underscore and is accepted further down.
    const std::vector<std::string> badDatabases = {"", "sqlite_master", "SQLite_mine", "nul\0byte"s};
    for (const std::string& name : badDatabases) {
        EXPECT_THROW(StringMap(connection, name), Durolith::DatabaseException)
            << "database name of " << name.size() << " bytes";
    }

    // Dots and blanks inside a name are fine: it stays a file of the home folder.
    StringMap(Durolith::createConnection(communicator_, "a..b c"), "sqlite").put({"k", "v"});
    EXPECT_TRUE(fs::is_regular_file(home_.path() + "/home/a..b c.db"));
}

TEST_F(ConnectionTest, HomeFolderThatCannotBeMadeIsReported) {
    // A regular file in the path stops folder creation even for root, which a permission-based
    // obstacle would not.
    std::ofstream(home_.path() + "/file") << "in the way";
    communicator_->getProperties()->setProperty("Durolith.Home", home_.path() + "/file/sub");
    try {
        Durolith::createConnection(communicator_, "env");
        FAIL() << "opened an environment below a regular file";
    } catch (const Durolith::DatabaseException& ex) {
        EXPECT_NE(ex.message.find("Durolith.Home"), std::string::npos) << ex.message;
    }
}

TEST_F(ConnectionTest, FileThatIsNotADatabaseIsReportedWhenOpened) {
    // The file is planted before any connection exists, so the folder has to be made by hand.
    fs::create_directories(home_.path() + "/home");
    std::ofstream(home_.path() + "/home/env.db") << std::string(8192, 'x');
    try {
        Durolith::createConnection(communicator_, "env");
        FAIL() << "opened a file that is not a database";
    } catch (const Durolith::DatabaseException& ex) {
        EXPECT_NE(ex.message.find("not a database"), std::string::npos) << ex.message;
        EXPECT_NE(ex.message.find("env.db"), std::string::npos) << ex.message;
    }
}

// A file damaged after it was written: every page after the first two is
// overwritten. Opening or reading must raise DatabaseException, never crash
// or hand out garbage silently.
TEST_F(ConnectionTest, DamagedFileGivesDatabaseExceptionNotACrash) {
    {
        // The scope closes the last connection before the file is altered. Pages still in the
        // write-ahead log could otherwise hide the damage.
        StringMap map(Durolith::createConnection(communicator_, "env"), "db");
        // About 200,000 bytes of values fill roughly 50 pages of 4096 bytes, leaving plenty beyond
        // the two that are spared.
        for (int i = 0; i < 200; ++i) map.put({"key" + std::to_string(i), std::string(1000, 'v')});
    }
    const std::string file = home_.path() + "/home/env.db";
    ASSERT_FALSE(fs::exists(file + "-wal")) << "the last connection should checkpoint the log";
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 8192 keeps page one, with the file header and schema, intact, so the file still
        // looks like a database. The garbage covers exactly the remainder, leaving the file's
        // length unchanged.
        out.seekp(2 * 4096);
        std::string garbage(fs::file_size(file) - 2 * 4096, '\xa5');
        out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    bool reported = false;
    // Opening, iterating and putting share one try because the damage may show at whichever step
    // first touches a bad page.
    try {
        StringMap map(Durolith::createConnection(communicator_, "env"), "db");
        for (const auto& record : map) (void)record;
        map.put({"key1", "x"});
    } catch (const Durolith::DatabaseException& ex) {
        reported = true;
        EXPECT_NE(ex.message.find("env"), std::string::npos) << ex.message;
    }
    EXPECT_TRUE(reported);
}

// A disk that fills up (here: the child's file size limit) makes the put
// that does not fit fail with DatabaseException, not report success; the
// records written before stay intact.
TEST_F(ConnectionTest, FullDiskMakesThePutFailAndKeepsEarlierRecords) {
    {
        // Closed before the fork, so the child inherits no open database handle.
        StringMap map(Durolith::createConnection(communicator_, "env"), "db");
        map.put({"before", "kept"});
    }
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit, which skips destructors; the fixture's would delete the
    // folder the parent still needs.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        // 200 values of 8192 bytes come to 1,638,400 bytes, far above the limit of 262,144, so the
        // loop cannot finish within it.
        rlimit limit{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Exit codes: 0 for a DatabaseException naming the environment, 1 when every put
        // succeeded, 2 when the message lacks the name, 3 for another exception.
        int code = 1;  // the disk never filled up
        try {
            StringMap map(Durolith::createConnection(communicator_, "env"), "db", false);
            for (int i = 0; i < 200; ++i) map.put({"big" + std::to_string(i), std::string(8192, 'b')});
        } catch (const Durolith::DatabaseException& ex) {
            code = ex.message.find("\"env\"") != std::string::npos ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The parent has no size limit. How many big records fitted is left open; those present must
    // be whole.
    StringMap map(Durolith::createConnection(communicator_, "env"), "db", false);
    EXPECT_EQ(map.find("before")->second, "kept");
    for (const auto& [key, value] : map) {
        if (key != "before") {
            EXPECT_EQ(value, std::string(8192, 'b')) << key;
        }
    }
}

TEST_F(ConnectionTest, ConnectionsToOneEnvironmentShareOneHandle) {
    auto first = Durolith::createConnection(communicator_, "env");
    StringMap(first, "db").put({"k", "v"});
    // Counted after a put, so files the first connection opens for writing are already included.
    const std::size_t before = openFileCount();

    std::vector<std::unique_ptr<StringMap>> maps;
    for (int i = 0; i < 2000; ++i) {
        maps.push_back(std::make_unique<StringMap>(Durolith::createConnection(communicator_, "env"), "db", false));
    }
    // A separate handle per connection would add at least 2000 descriptors.
    EXPECT_EQ(openFileCount(), before);
    EXPECT_EQ(maps.back()->find("k")->second, "v");
}

// A child made by fork must not use its parent's handle; it makes its own
// connection, and its writes are seen by the parent.
TEST_F(ConnectionTest, ForkedChildCannotUseAnInheritedConnectionButCanMakeItsOwn) {
    StringMap map(Durolith::createConnection(communicator_, "env"), "db");
    map.put({"parent", "1"});

    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Exit codes: 0 when all went as expected, 1 when the inherited map accepted a put, 2 when
        // its refusal lacks "after fork", 3 when the child's own connection failed. A later
        // failure overwrites an earlier code.
        int code = 0;
        try {
            map.put({"inherited", "x"});
            code = 1;
        } catch (const Durolith::DatabaseException& ex) {
            if (ex.message.find("after fork") == std::string::npos) code = 2;
        }
        try {
            StringMap own(Durolith::createConnection(communicator_, "env"), "db", false);
            own.put({"child", "2"});
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(map.find("inherited"), map.end());
    ASSERT_NE(map.find("child"), map.end());
    EXPECT_EQ(map.find("child")->second, "2");
    // The parent's handle must still work after the child used the same file. The three records
    // are "parent", "child" and "after".
    map.put({"after", "3"});
    EXPECT_EQ(map.size(), 3u);
}

}  // namespace
