// The shared child process, temporary folder and port chooser, driven with
// small shell scripts.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <set>
#include <stdexcept>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

using namespace CorvaneTestSupport;

namespace {

// The script reaches the shell as one argument, so its quoting is the shell's own. The other
// options keep their defaults, pipes among them, until a test changes them.
ProcessOptions shell(const std::string& script) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

TEST(ChildProcessTest, PipesCarryInputOutputErrorAndTheExitCode) {
    TempDir dir("corvane-support");
    // The script blocks in `read` until the test writes a line, then shows in one output line that
    // the input, the added variable and the start folder all arrived.
    ProcessOptions options = shell("read word; echo \"out $word $EXTRA $(pwd)\"; echo err >&2; exit 3");
    options.env = {"EXTRA=extra"};
    options.workDir = dir.path();
    ChildProcess child(options);
    child.write("hello\n");
    EXPECT_EQ(child.wait(), 3);
    // wait() returned the exit code, so the output has been read whole and can be compared without
    // further waiting.
    EXPECT_EQ(child.output(), "out hello extra " + dir.path().string() + "\n");
    EXPECT_EQ(child.errorOutput(), "err\n");
    EXPECT_FALSE(child.running());
}

TEST(ChildProcessTest, ReadLineReturnsEachLineOnceAndRaisesAtTheEnd) {
    // The last `read` keeps the shell alive with its output open, so the third readLine runs into
    // its 50 ms limit and not into the end of the output.
    ChildProcess child(shell("printf 'one\\ntwo\\n'; read never"));
    EXPECT_EQ(child.readLine(10s), "one");
    EXPECT_EQ(child.readLine(10s), "two");
    EXPECT_THROW(child.readLine(50ms), std::runtime_error);  // no third line yet
    child.closeInput();
    EXPECT_THROW(child.readLine(10s), std::runtime_error);  // the output ended
    EXPECT_EQ(child.wait(), 1);                             // read fails at the end of its input
}

TEST(ChildProcessTest, ALogFileCollectsBothStreamsAndIsSearchedAfterTheEnd) {
    TempDir dir("corvane-support");
    ProcessOptions options = shell("echo first; echo second >&2");
    options.capture = Capture::LogFile;
    options.logFile = dir.path() / "child.log";
    ChildProcess child(options);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.waitForOutput("second", 10s));
    EXPECT_FALSE(child.waitForOutput("third", 10s));  // ended: no waiting for the deadline
    EXPECT_EQ(child.output(), "first\nsecond\n");
}

TEST(ChildProcessTest, TerminateEscalatesToSigkillAfterTheGrace) {
    // The trap is set before the echo, so once "trapped" is seen SIGTERM is certainly ignored.
    // Without that wait, SIGTERM could end the shell first and the status would be signal 15.
    ChildProcess child(shell("trap '' TERM; echo trapped; read never"));
    ASSERT_TRUE(child.waitForOutput("trapped", 10s));
    const int status = child.terminate(200ms);
    EXPECT_EQ(describeStatus(status), "signal 9");
    EXPECT_EQ(exitCode(status), 128 + SIGKILL);
    EXPECT_EQ(child.terminate(), status);  // a second call returns the first status
    child.signal(SIGTERM);                 // and an ended program is not signalled
}

TEST(ChildProcessTest, WaitTimesOutOnARunningProgramAndAStoppedOneStillRuns) {
    ChildProcess child(shell("echo up; read never"));
    ASSERT_TRUE(child.waitForOutput("up", 10s));
    child.signal(SIGSTOP);
    // A stopped program has not ended, so wait() gives up after 50 ms with -1.
    EXPECT_EQ(child.wait(50ms), -1);
    EXPECT_TRUE(child.running());
    // SIGTERM stays pending while the program is stopped. Had it not been continued, the grace
    // would have run out and the status would be signal 9.
    EXPECT_EQ(describeStatus(child.terminate(10s)), "signal 15");  // SIGCONT lets it see SIGTERM
}

TEST(ChildProcessTest, AProgramThatCannotRunIsReported) {
    ProcessOptions options;
    options.argv = {"/nonexistent/program"};
    try {
        ChildProcess child(options);
        FAIL() << "started a missing program";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot execute /nonexistent/program"), std::string::npos) << e.what();
    }
}

TEST(ChildProcessTest, ATerminalEchoesInputIntoTheOutput) {
    ProcessOptions options = shell("read line; echo \"got $line\"");
    options.capture = Capture::Terminal;
    ChildProcess child(options);
    // With the usual terminal settings the typed '\r' reaches the program as '\n', and each '\n'
    // it prints comes out as "\r\n". The echo alone gives "typed\r\n", so searching for "got
    // typed" proves that the script answered.
    child.write("typed\r");
    EXPECT_TRUE(child.waitForOutput("got typed\r\n", 10s)) << child.output();
    EXPECT_EQ(child.wait(), 0);
}

TEST(TempDirTest, IsRemovedWithItsContent) {
    std::filesystem::path path;
    {
        // The inner block ends the folder's lifetime before the check; `path` is a copy that
        // outlives it.
        TempDir dir("corvane-support");
        path = dir.path();
        std::filesystem::create_directories(path / "sub");
        std::ofstream(path / "sub" / "file") << "x";
        ASSERT_TRUE(std::filesystem::is_directory(path));
        EXPECT_EQ(path.filename().string().rfind("corvane-support-", 0), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FreePortTest, PortsAreBelowTheEphemeralRangeAndNeverRepeated) {
    std::set<int> seen;
    for (int i = 0; i < 50; ++i) {
        const int port = freeLoopbackPort();
        // The port is 20000 plus a remainder from 0 to 11999, hence 20000 to 31999.
        EXPECT_GE(port, 20000);
        EXPECT_LT(port, 32000);
        EXPECT_TRUE(seen.insert(port).second) << port;
    }
}

}  // namespace
