// corvane-admin apply against three real service hosts: a topology file
// creates topics and links, changes costs, keeps or prunes links it no
// longer lists, changes nothing on a dry run or a second run, and stops
// with file:line on a bad file.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TessaryProcess.h"

using namespace CorvaneTestSupport;

namespace {

// The three services start once for the whole suite and keep their state between tests: a topic or
// link made by one test is still there for the next. So each test works with topic names of its
// own (t1, t2, t3), and a new test needs names no other test uses, or its expected "create" lines
// depend on the order of the tests.
class ApplyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir("corvane-apply");
        for (const char* name : {"a", "b", "c"}) {
            std::filesystem::create_directories(home_->path() / name);
            auto service = std::make_unique<TessaryProcess>(home_->path() / name);
            service->setProgram(CORVANE_TOOLS_TESSARY);
            service->setBaseConfig(CORVANE_TOOLS_CONFIG);
            service->start();
            // Ownership passes to the list only after start() has returned; if start() throws, the
            // unique_ptr still deletes the service. The order of the names matters, as service()
            // finds an instance by its position.
            services_.push_back(service.release());
        }
    }
    static void TearDownTestSuite() {
        // The services go first, because their folders lie inside home_.
        for (auto* service : services_) delete service;
        services_.clear();
        delete home_;
        home_ = nullptr;
    }

    // 'a' is index 0 and 'c' index 2; for another letter, such as 'd', at() throws instead of
    // reading past the end.
    static TessaryProcess& service(char name) { return *services_.at(name - 'a'); }

    // The file's instance lines: a and c by host:port, b by manager proxy.
    static std::string instances() {
        return "instance a 127.0.0.1:" + std::to_string(service('a').managerPort()) + "\n" + "instance b " +
               service('b').managerProxyText() + "\n" +
               "instance c 127.0.0.1:" + std::to_string(service('c').managerPort()) + "\n";
    }

    static std::string write(const std::string& name, const std::string& text) {
        auto path = home_->path() / name;
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the path is handed to the admin tool.
        std::ofstream(path) << text;
        return path.string();
    }

    // `manager` picks the service the tool is pointed at. HOME is the suite's folder, so the files
    // in the home of whoever runs the test play no part.
    static RunResult admin(const std::vector<std::string>& args, char manager = 'a') {
        std::vector<std::string> argv = {CORVANE_TOOLS_ADMIN, "--manager", service(manager).managerProxyText()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {"HOME=" + home_->path().string()});
    }

    // For commands that must succeed without a word on standard error: a warning fails the test
    // even when the exit code is 0. The output is returned in any case, so the caller's comparison
    // reports as well.
    static std::string ok(const std::vector<std::string>& args, char manager = 'a') {
        RunResult r = admin(args, manager);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // "NAME  COST" for each link of a topic, as `links` prints them.
    static std::string links(char instance, const std::string& topic) {
        std::string out;
        std::istringstream in(ok({"links", topic}, instance));
        for (std::string name, cost, proxy; in >> name >> cost && std::getline(in, proxy);) {
            out += name + " " + cost + " ->" + proxy.substr(proxy.rfind(':')) + "\n";
        }
        return out;
    }
    // Colon and line end are included, as in ":4100\n", to match the tail of a line from links();
    // expected texts can then be joined without separators.
    static std::string port(char instance) {
        std::string text = ":";
        text += std::to_string(service(instance).managerPort());
        text += '\n';
        return text;
    }

    static TempDir* home_;
    static std::vector<TessaryProcess*> services_;
};
TempDir* ApplyTest::home_ = nullptr;
std::vector<TessaryProcess*> ApplyTest::services_;

TEST_F(ApplyTest, CreatesChangesKeepsAndPrunesAndASecondRunChangesNothing) {
    const std::string first = write("first.topology", instances() +
                                                          "topic a t1\n"
                                                          "topic b t1 t1-audit\n"
                                                          "topic c t1-copy\n"
                                                          "link a/t1 b/t1 5\n"
                                                          "link a/t1 c/t1-copy\n"
                                                          "link b/t1 b/t1-audit 2\n");
    // Topics come before the links that need them, both in the order of the file. A link line
    // without a cost counts as cost 0, and four topics plus three links make the 7.
    EXPECT_EQ(ok({"apply", first}),
              "create a/t1\n"
              "create b/t1\n"
              "create b/t1-audit\n"
              "create c/t1-copy\n"
              "link a/t1 -> b/t1 cost 5\n"
              "link a/t1 -> c/t1-copy cost 0\n"
              "link b/t1 -> b/t1-audit cost 2\n"
              "7 changes made\n");
    // Asks the service itself, so the test does not rest on what apply said it did. The port
    // proves which instance the link ends on.
    EXPECT_EQ(links('a', "t1"), "t1 5 ->" + port('b') + "t1-copy 0 ->" + port('c'));
    EXPECT_EQ(links('b', "t1"), "t1-audit 2 ->" + port('b'));
    EXPECT_EQ(ok({"apply", first}), "no changes\n");

    // A cost changes and a link leaves the file: kept until --prune.
    const std::string second = write("second.topology", instances() +
                                                            "topic a t1\n"
                                                            "topic b t1 t1-audit\n"
                                                            "link a/t1 b/t1 7\n"
                                                            "link b/t1 b/t1-audit 2\n");
    // A kept link is reported but not counted, so the new cost is the 1 change. The topic
    // c/t1-copy has left the file too, yet no line mentions it.
    EXPECT_EQ(ok({"apply", second}),
              "cost a/t1 -> b/t1 5 -> 7\n"
              "keep a/t1 -> c/t1-copy (not in the file; --prune removes it)\n"
              "1 change made\n");
    EXPECT_EQ(links('a', "t1"), "t1 7 ->" + port('b') + "t1-copy 0 ->" + port('c'));
    // The cost is already 7 from the run before, which leaves the unlink as the whole plan.
    EXPECT_EQ(ok({"apply", "--prune", "--dry-run", second}),
              "unlink a/t1 -> c/t1-copy\n"
              "1 change to make (dry run: none made)\n");
    EXPECT_EQ(links('a', "t1"), "t1 7 ->" + port('b') + "t1-copy 0 ->" + port('c'));
    EXPECT_EQ(ok({"apply", "--prune", second}), "unlink a/t1 -> c/t1-copy\n1 change made\n");
    EXPECT_EQ(links('a', "t1"), "t1 7 ->" + port('b'));
    EXPECT_EQ(ok({"apply", "--prune", second}), "no changes\n");

    // A downstream of the same name on another instance: the link moves.
    const std::string third = write("third.topology", instances() +
                                                          "topic a t1\n"
                                                          "topic c t1\n"
                                                          "link a/t1 c/t1 7\n");
    // The link to b/t1 is replaced by one to c/t1 in a single "relink", which with the create
    // makes 2 changes. The file lists no topic of b, and the link b/t1 -> b/t1-audit gets no
    // "keep" line.
    EXPECT_EQ(ok({"apply", third}), "create c/t1\nrelink a/t1 -> c/t1 cost 7 (was -> b/t1)\n2 changes made\n");
    EXPECT_EQ(links('a', "t1"), "t1 7 ->" + port('c'));
}

TEST_F(ApplyTest, ADryRunPrintsThePlanAndChangesNothing) {
    const std::string file = write("dry.topology", instances() +
                                                       "topic a t2\n"
                                                       "topic c t2\n"
                                                       "link a/t2 c/t2 -1\n");
    const std::string plan = ok({"apply", "--dry-run", file});
    EXPECT_EQ(plan,
              "create a/t2\n"
              "create c/t2\n"
              "link a/t2 -> c/t2 cost -1\n"
              "3 changes to make (dry run: none made)\n");
    // Both instances are asked, since the plan has a create for each of them.
    EXPECT_EQ(ok({"list"}, 'a').find("t2\n"), std::string::npos);
    EXPECT_EQ(ok({"list"}, 'c').find("t2\n"), std::string::npos);
    // The real run must print the same three lines as the dry run and differ only in the last one.
    // It also shows that the dry run left all the work to do.
    EXPECT_EQ(ok({"apply", file}),
              "create a/t2\ncreate c/t2\nlink a/t2 -> c/t2 cost -1\n"
              "3 changes made\n");
    // With nothing to do, the short form -n prints the plain "no changes", without a remark on the
    // dry run.
    EXPECT_EQ(ok({"apply", "-n", file}), "no changes\n");
}

TEST_F(ApplyTest, ABadFileOrAnUnreachableInstanceChangesNothing) {
    const std::string bad = write("bad.topology", instances() + "topic a t3\nlink a/t3 c/t3 1\n");
    RunResult r = admin({"apply", bad});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane-admin: " + bad + ":5: topic c/t3 is not listed: add a line \"topic c t3\"\n");

    r = admin({"apply", (home_->path() / "missing.topology").string()});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("missing.topology: cannot read the topology file"), std::string::npos) << r.err;

    // Every instance is read before anything changes.
    const std::string closed = std::to_string(freeLoopbackPort());
    // Instance z stands last and a/t3 is a valid topic on a running service, so a tool that made
    // changes while still reading the instances would have created it by then.
    const std::string unreachable = write("down.topology", instances() + "instance z 127.0.0.1:" + closed +
                                                               "\n"
                                                               "topic a t3\n"
                                                               "topic z t3\n");
    r = admin({"apply", unreachable});
    // An instance that cannot be reached gives 1, while a file that is wrong or cannot be read
    // gives 2.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("corvane-admin: cannot reach the topic manager of instance \"z\" at "
                         "tcp://127.0.0.1:" +
                         closed),
              std::string::npos)
        << r.err;
    // Covers the bad file above as well, since it listed the same a/t3.
    EXPECT_EQ(ok({"list"}, 'a').find("t3\n"), std::string::npos);
}

}  // namespace
