// Drives the real tessary executable with the test service library.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using CorvaneTestSupport::TempDir;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Starts the host executable as a child process on a library whose services append a line to a
// markers file when they are started, stopped and released. The fixture builds the service
// properties and reads that file back, so comparing it with an expected list checks both what
// happened and in which order. A run that should succeed waits for the ready line, sends a signal,
// waits for the exit and then reads the markers. A run that should fail is only waited for, and
// its exit code and error text are checked.
const std::string kTessary = TESSARY_PATH;
const std::string kTestService = TEST_SERVICE_PATH;

// The host with `args`, its output read through pipes and killed at once when
// the test drops it.
class HostProcess : public CorvaneTestSupport::ChildProcess {
public:
    HostProcess(const std::string& program, const std::vector<std::string>& args)
        : ChildProcess(options(program, args)) {}

private:
    // Static because it runs to build the base class argument, before this object's own part
    // exists.
    static CorvaneTestSupport::ProcessOptions options(const std::string& program,
                                                      const std::vector<std::string>& args) {
        CorvaneTestSupport::ProcessOptions o;
        o.argv = {program};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // No grace period: a test that ends early must not wait for the host to shut down in an
        // orderly way.
        o.stopGrace = 0ms;
        return o;
    }
};

// A temporary folder with the markers file that the test services write.
class HostTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tempDir_.path();
        // Only the path is set here. The file appears when a service writes its first line, so a
        // host that starts nothing leaves no file.
        markers_ = (dir_ / "markers").string();
    }

    // The property of service `name` loading `library` with `args`.
    std::string service(const std::string& name, const std::string& library, const std::string& args = "") const {
        // With name B, a library L and args "fail-stop" this gives "--Tessary.Service.B=L
        // markers=PATH fail-stop". The host splits the value at spaces and honours quotes, and the
        // path goes in unquoted, so it must not contain a space.
        return "--Tessary.Service." + name + "=" + library + " markers=" + markers_ + (args.empty() ? "" : " " + args);
    }

    // A missing file gives an empty list, because getline fails at once on a stream that did not
    // open.
    Lines markers() const {
        Lines lines;
        std::ifstream in(markers_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    TempDir tempDir_{"tessary-test"};
    std::filesystem::path dir_;
    std::string markers_;
};

// The line of `text` that contains `needle`, or "".
std::string lineWith(const std::string& text, const std::string& needle) {
    // Callers search the result for a cause. When no line matches, that search in "" finds
    // nothing, so a missing error line fails the test as a wrong one does.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) {
            return line;
        }
    }
    return "";
}

// Gamma and Delta lead because the load order lists them; Alpha and Beta follow by name, although
// Beta comes first on the command line.
TEST_F(HostTestFixture, StartsInLoadOrderThenByNameAndStopsInReverseOnSignal) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        // Both rounds share one fixture and the services append, so the lines of the SIGTERM round
        // would otherwise show up in the SIGINT round.
        std::filesystem::remove(markers_);
        // "host_test_service" is a bare name: the host finds the library in
        // its own ../lib directory.
        HostProcess host(kTessary,
                         {service("Beta", kTestService, "b1 'two words'"), service("Alpha", "host_test_service"),
                          service("Gamma", kTestService + ":createOther"), service("Delta", kTestService),
                          "--Tessary.LoadOrder=Gamma, Delta"});
        ASSERT_TRUE(host.waitForOutput("tessary: ready\n", 30s)) << host.errorOutput();
        // The quotes around 'two words' are gone: the host removed them while splitting the
        // arguments.
        EXPECT_EQ(markers(), (Lines{"start Gamma createOther", "start Delta create", "start Alpha create",
                                    "start Beta create b1 two words"}));

        host.signal(signal);
        ASSERT_EQ(host.wait(), 0) << host.errorOutput();
        // Every stop comes before the first release, so no service is destroyed while another has
        // still to be stopped. Read only after the exit, since the release lines come last.
        EXPECT_EQ(markers(), (Lines{"start Gamma createOther", "start Delta create", "start Alpha create",
                                    "start Beta create b1 two words", "stop Beta", "stop Alpha", "stop Delta",
                                    "stop Gamma", "release Beta", "release Alpha", "release Delta", "release Gamma"}));
    }
}

// Alpha starts first and must be stopped again when Broken fails.
TEST_F(HostTestFixture, AServiceThatCannotStartIsReportedAndTheStartedOnesAreStopped) {
    struct Case {
        const char* what;
        std::string broken;     // the value of Tessary.Service.Broken
        const char* cause;      // text the error line must contain
        bool brokenWasStarted;  // start was called (and failed)
    };
    // A bare name is turned into a file name, so no_such_service is reported as
    // libno_such_service.so. The unclosed quote is noticed only at Broken's turn, when Alpha
    // already runs.
    const std::vector<Case> cases = {
        {"missing library", (dir_ / "libmissing.so").string() + " markers=" + markers_, "cannot load library", false},
        {"missing bare-name library", "no_such_service markers=" + markers_, "libno_such_service.so", false},
        {"not a shared library", markers_, "cannot load library", false},
        {"missing entry point", kTestService + ":noSuchEntry markers=" + markers_, "no entry point \"noSuchEntry\"",
         false},
        {"entry point returns nothing", kTestService + ":createNothing markers=" + markers_, "returned no service",
         false},
        {"failing start", kTestService + " markers=" + markers_ + " fail-start",
         "start failed: start refused by the test service", true},
        {"malformed description", kTestService + " 'unclosed", "is malformed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the lines of the previous case and also creates the file, which the "not a shared
        // library" case needs to exist. The temporary stream closes it before the host starts.
        std::ofstream(markers_, std::ios::trunc) << "";
        HostProcess host(kTessary, {service("Alpha", kTestService), "--Tessary.Service.Broken=" + c.broken,
                                    "--Tessary.LoadOrder=Alpha,Broken"});
        EXPECT_EQ(host.wait(), 1) << host.errorOutput();
        EXPECT_EQ(host.output().find("tessary: ready"), std::string::npos);
        const std::string line = lineWith(host.errorOutput(), "service \"Broken\"");
        EXPECT_NE(line.find(c.cause), std::string::npos) << host.errorOutput();

        // With fail-start the test service writes its start line before it throws, so that line is
        // expected. No "stop Broken" follows, because a service whose start failed is not stopped,
        // but the object exists and is released before Alpha. In the other cases Broken never
        // became a service and leaves no line.
        Lines expected{"start Alpha create"};
        if (c.brokenWasStarted) {
            expected.push_back("start Broken create fail-start");
        }
        expected.push_back("stop Alpha");
        if (c.brokenWasStarted) {
            expected.push_back("release Broken");
        }
        expected.push_back("release Alpha");
        EXPECT_EQ(markers(), expected);
    }
}

// Without a load order the services start by name, which puts the failing B in the middle: C stops
// before it and A must still stop after it. B writes its stop line before throwing, and the
// failure turns the exit code into 1.
TEST_F(HostTestFixture, AFailingStopIsReportedAndTheOtherServicesAreStillStopped) {
    HostProcess host(kTessary,
                     {service("A", kTestService), service("B", kTestService, "fail-stop"), service("C", kTestService)});
    ASSERT_TRUE(host.waitForOutput("tessary: ready\n", 30s)) << host.errorOutput();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 1);
    EXPECT_NE(lineWith(host.errorOutput(), "service \"B\"").find("stop failed: stop refused by the test service"),
              std::string::npos)
        << host.errorOutput();
    EXPECT_EQ(markers(), (Lines{"start A create", "start B create fail-stop", "start C create", "stop C", "stop B",
                                "stop A", "release C", "release B", "release A"}));
}

TEST_F(HostTestFixture, ConfigurationMistakesAreReportedWithoutStartingAnything) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    // Configuration errors exit with 1, a command line that cannot be understood with 2.
    const std::vector<Case> cases = {
        {"no service", {}, 1, "no service is configured"},
        {"unknown name in the load order",
         {service("A", kTestService), "--Tessary.LoadOrder=A,Nobody"},
         1,
         "service \"Nobody\": Tessary.LoadOrder names it"},
        {"name twice in the load order",
         {service("A", kTestService), "--Tessary.LoadOrder=A,A"},
         1,
         "service \"A\": Tessary.LoadOrder names it twice"},
        {"argument that is not a property", {service("A", kTestService), "stray"}, 2, "unexpected argument \"stray\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostProcess host(kTessary, c.args);
        EXPECT_EQ(host.wait(), c.exitCode);
        EXPECT_NE(host.errorOutput().find(c.message), std::string::npos) << host.errorOutput();
        // No case may start a service, so the file never comes into being and needs no reset
        // between cases.
        EXPECT_TRUE(markers().empty());
    }
}

TEST_F(HostTestFixture, ReadsServicesFromTheConfigurationFile) {
    const std::string config = (dir_ / "host.conf").string();
    // The temporary stream is flushed and closed at the end of this statement, before the host
    // reads the file. The value has the same form as on the command line, here with spaces around
    // the equals sign.
    std::ofstream(config) << "# a test configuration\n"
                          << "Tessary.Service.FromFile = " << kTestService << " markers=" << markers_ << " file\n";
    HostProcess host(kTessary, {"--Zul.Config=" + config});
    ASSERT_TRUE(host.waitForOutput("tessary: ready\n", 30s)) << host.errorOutput();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.errorOutput();
    EXPECT_EQ(markers(), (Lines{"start FromFile create file", "stop FromFile", "release FromFile"}));
}

TEST(HostCommandLineTest, HelpAndVersionPrintAndExit) {
    {
        HostProcess host(kTessary, {"--help"});
        EXPECT_EQ(host.wait(), 0);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(host.output().rfind("Usage: tessary", 0), 0u) << host.output();
        EXPECT_NE(host.output().find("Tessary.Service.<Name>"), std::string::npos);
    }
    {
        HostProcess host(kTessary, {"--version"});
        EXPECT_EQ(host.wait(), 0);
        EXPECT_EQ(host.output().rfind("tessary ", 0), 0u) << host.output();
    }
}

}  // namespace
