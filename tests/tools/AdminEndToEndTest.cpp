// corvane-admin against a real service host: every command's effect and its
// errors, listen and publish together, the interactive prompt on a
// pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ListeningPort.h"
#include "support/TempDir.h"
#include "support/TessaryProcess.h"

using namespace CorvaneTestSupport;

namespace {

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text) {
    // Text ending in a newline gives no extra empty element, and a last line without one still
    // counts. "a\r\nb\n" becomes "a", "b"; empty text gives an empty vector. The tests count these
    // elements, so blank lines inside the output count as well.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// One service host is started for the whole suite and shared by its tests, so topics outlive the
// test that made them. Tests stay apart by using topic names of their own (t1-a, t2-up and so on),
// and a new test needs names that are not in use yet.
class AdminTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Two folders are kept apart: the service needs one to itself, while home_ serves as HOME
        // for the client programs.
        serviceHome_ = new TempDir("corvane-tools");
        service_ = new TessaryProcess(serviceHome_->path());
        // The program and the base configuration are read by the next start, so both must be set
        // before start() is called.
        service_->setProgram(CORVANE_TOOLS_TESSARY);
        service_->setBaseConfig(CORVANE_TOOLS_CONFIG);
        service_->start();
        home_ = new TempDir("corvane-tools");
    }
    static void TearDownTestSuite() {
        // The process goes first: its destructor stops the host, which still has its logs and
        // database in serviceHome_. Had set-up thrown halfway, the pointers not yet assigned are
        // null and deleting them does nothing.
        delete service_;
        delete serviceHome_;
        delete home_;
        service_ = nullptr;
        serviceHome_ = nullptr;
        home_ = nullptr;
    }

    // An empty `manager` means the suite's service. The option stands before the command and its
    // arguments; with empty `args` no command is given at all, which is how the pipe test starts a
    // session.
    static std::vector<std::string> adminArgv(const std::vector<std::string>& args, const std::string& manager = "") {
        std::vector<std::string> argv = {CORVANE_TOOLS_ADMIN, "--manager",
                                         manager.empty() ? service_->managerProxyText() : manager};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // HOME points into the suite's folder, so the prompt's history file lands where the
    // interactive test reads it.
    static std::vector<std::string> env() { return {"HOME=" + home_->path().string()}; }

    // A program with the test's environment, killed at once when the test
    // drops it.
    static ProcessOptions options(const std::vector<std::string>& argv, Capture capture = Capture::Pipes) {
        ProcessOptions o;
        o.argv = argv;
        o.env = env();
        o.capture = capture;
        o.stopGrace = 0ms;
        return o;
    }

    // Runs to the end against the shared service. Tests call it directly instead of ok() when they
    // expect a failure or output on standard error.
    static RunResult admin(const std::vector<std::string>& args) { return run(adminArgv(args), env()); }

    // Runs a command that must succeed; its standard output.
    static std::string ok(const std::vector<std::string>& args) {
        // EXPECT is used because a function returning a value cannot contain ASSERT; after a
        // failure the caller goes on with whatever was printed. Standard error must be empty too,
        // so a command that reports progress there does not fit this helper.
        RunResult r = admin(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // listen in the background, subscribed once this returns.
    static std::unique_ptr<ChildProcess> listen(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"listen"};
        full.insert(full.end(), args.begin(), args.end());
        auto child = std::make_unique<ChildProcess>(options(adminArgv(full)));
        // The message on standard error is the signal that the subscription is in place. Without
        // this wait, a publish that follows could run before the listener is subscribed, and a
        // listener with --count would then wait for events that never come.
        EXPECT_TRUE(child->waitForErrorOutput("listening to topic")) << child->errorOutput();
        return child;
    }

    // Plain pointers, owned from SetUpTestSuite to TearDownTestSuite. The host is therefore
    // stopped at the end of the suite and not during the destruction of static objects.
    static TempDir* serviceHome_;
    static TessaryProcess* service_;
    static TempDir* home_;
};
TempDir* AdminTest::serviceHome_ = nullptr;
TessaryProcess* AdminTest::service_ = nullptr;
TempDir* AdminTest::home_ = nullptr;

TEST_F(AdminTest, TopicCommandsChangeWhatTheManagerHolds) {
    EXPECT_EQ(ok({"create", "t1-a", "t1-b"}), "");
    std::string listed = ok({"list"});
    // The name is searched for instead of comparing the whole list, since topics of other tests
    // may be in it. The "\n" keeps a longer name that starts with "t1-a" from matching.
    EXPECT_NE(listed.find("t1-a\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("t1-b\n"), std::string::npos) << listed;

    std::string json = ok({"list", "--json"});
    EXPECT_EQ(json.front(), '[');
    EXPECT_NE(
        json.find("{\"name\":\"t1-a\",\"proxy\":\"t1-a @ tcp://127.0.0.1:" + std::to_string(service_->managerPort())),
        std::string::npos)
        << json;

    // The publisher object: identity "publish" in the topic's category.
    std::string publisher = ok({"publisher", "t1-a"});
    // rfind with position 0 can match at the start alone, so a result of 0 means "starts with";
    // this idiom recurs below. The port is left open here.
    EXPECT_EQ(publisher.rfind("t1-a/publish @ tcp://127.0.0.1:", 0), 0u) << publisher;

    EXPECT_EQ(ok({"destroy", "t1-a"}), "");
    // Listing again shows both halves of the effect: t1-a is gone and its neighbour t1-b is
    // untouched.
    listed = ok({"list"});
    EXPECT_EQ(listed.find("t1-a\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("t1-b\n"), std::string::npos) << listed;
}

TEST_F(AdminTest, FailuresAreOneLineOnStandardErrorWithANonZeroExit) {
    // t2-up and t2-down both exist, so the unlink case below fails for the missing link and not
    // for a missing topic.
    ok({"create", "t2-exists", "t2-up", "t2-down"});
    const std::string closed = std::to_string(freeLoopbackPort());
    // Accepts a connection and drops it, which a client sees from a server that speaks another
    // protocol. It must live until the loop is done, as the case that uses its port runs there.
    ListeningPort tlsLike(ListeningPort::Answer::CloseAtOnce);
    const std::string tlsPort = std::to_string(tlsLike.port());
    // In these cases exit code 1 means the operation failed at or on the way to the service, and 2
    // that the command line itself was not usable. An empty topic name gives 1, since it is the
    // manager that refuses it.
    struct Case {
        // The command and its arguments, without the program and --manager, which adminArgv()
        // adds.
        std::vector<std::string> args;
        std::string manager;  // empty: the running service
        int rc;
        // The start of the expected line. Some entries stop early where the rest is variable, such
        // as the publisher's address after "at ", or is of no interest, as for an unknown command.
        std::string message;
    } cases[] = {
        {{"create", "t2-exists"}, "", 1, "corvane-admin: topic \"t2-exists\" exists already"},
        {{"destroy", "t2-none"}, "", 1, "corvane-admin: no such topic \"t2-none\""},
        {{"links", "t2-none"}, "", 1, "corvane-admin: no such topic \"t2-none\""},
        {{"publish", "t2-none", "op"}, "", 1, "corvane-admin: no such topic \"t2-none\""},
        {{"listen", "t2-none"}, "", 1, "corvane-admin: no such topic \"t2-none\""},
        {{"link", "t2-up", "t2-none"}, "", 1, "corvane-admin: no such topic \"t2-none\""},
        {{"unlink", "t2-up", "t2-down"}, "", 1, "corvane-admin: topic \"t2-up\" has no link to \"t2-down\""},
        {{"list"},
         "Corvane/TopicManager @ tcp://127.0.0.1:" + closed,
         1,
         "corvane-admin: cannot reach the topic manager at tcp://127.0.0.1:" + closed + ": connection refused"},
        {{"list"},
         "Corvane/TopicManager @ tcp://127.0.0.1:" + tlsPort,
         1,
         "corvane-admin: cannot reach the topic manager at tcp://127.0.0.1:" + tlsPort + ": the server at 127.0.0.1:" +
             tlsPort + " closed the connection before validating it; if it listens on ssl, use an ssl:// endpoint"},
        {{"list"},
         "Other/TopicManager @ tcp://127.0.0.1:" + std::to_string(service_->managerPort()),
         1,
         "corvane-admin: the topic manager at tcp://127.0.0.1:" + std::to_string(service_->managerPort()) +
             " does not exist"},
        {{"list"}, "Corvane/TopicManager @ bogus://127.0.0.1:1", 2, "corvane-admin: bad topic manager proxy"},
        {{"link", "t2-up", "t2-down @ tcp://127.0.0.1:notaport"}, "", 2, "corvane-admin: bad topic proxy"},
        {{"publish", "t2-up", "op", "--data-hex", "zz"},
         "",
         2,
         "corvane-admin: bad hex data: 'z' at position 1 is not a hex digit"},
        {{"publish", "t2-up", "op", "--context", "novalue"},
         "",
         2,
         "corvane-admin: context entry \"novalue\" is not KEY=VALUE"},
        {{"create", ""},
         "",
         1,
         "corvane-admin: the topic manager at tcp://127.0.0.1:" + std::to_string(service_->managerPort()) +
             " failed: a topic name must not be empty; give the topic a name"},
        {{"publish", "t2-up", "op", "--data", std::string(2000, 'x'), "--Zul.MessageSizeMax=1"},
         "",
         1,
         "corvane-admin: the publisher of topic \"t2-up\" at "},
        {{"frobnicate"}, "", 2, "corvane-admin: "},
        {{"listen", "t2-up", "--batch", "--datagram"}, "", 2, "corvane-admin: "},
    };
    for (const auto& c : cases) {
        // The second word is looked at only if there is one: a case such as {"list"} has a single
        // argument.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        RunResult r = run(adminArgv(c.args, c.manager), env());
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        // The prefix check above would also pass with more lines behind it, so the count is what
        // holds the promise of a single line.
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }

    // Several names: each failure is reported, the others are done.
    RunResult r = admin({"create", "t2-exists", "t2-new"});
    EXPECT_EQ(r.rc, 1);
    // Comparing the whole text shows that t2-new added no message of its own. The failing name
    // comes first, so finding t2-new in the list below proves that the command went on after it.
    EXPECT_EQ(r.err, "corvane-admin: topic \"t2-exists\" exists already\n");
    EXPECT_NE(ok({"list"}).find("t2-new\n"), std::string::npos);
    // A refused name leaves nothing behind.
    EXPECT_EQ(ok({"list"}).find("\n\n"), std::string::npos);
}

TEST_F(AdminTest, StatsOfAllTopicsUnderAccessRulesShowsWhatTheClientMaySee) {
    // This client may use the topics open*, and nothing of the process.
    TempDir home("corvane-tools");
    const std::string rules = (home.path() / "rules.acl").string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // rules are complete on disk before the host starts.
    std::ofstream(rules) << "allow all on open* to loopback\n";
    // Declared after `home`, hence destroyed before it: the process is stopped while its folder
    // still exists. The shared service cannot be used here because the rules belong to a host's
    // configuration.
    TessaryProcess guarded(home.path());
    guarded.setProgram(CORVANE_TOOLS_TESSARY);
    guarded.setBaseConfig(CORVANE_TOOLS_CONFIG);
    guarded.setProperty("Corvane.Access.File", rules);
    guarded.start();
    const std::string manager = guarded.managerProxyText();
    // The name matches open*, so the rule permits creating it. The checks below need this topic,
    // hence ASSERT.
    ASSERT_EQ(run(adminArgv({"create", "open1"}, manager), env()).rc, 0);

    RunResult text = run(adminArgv({"stats"}, manager), env());
    EXPECT_EQ(text.rc, 0) << text.err;
    // Being refused the process figures is no error for the command: it exits with 0, says so on
    // the first line and still shows the topic.
    EXPECT_EQ(text.out.rfind("process: not shown", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("open1"), std::string::npos) << text.out;
    RunResult json = run(adminArgv({"stats", "--json"}, manager), env());
    EXPECT_EQ(json.rc, 0) << json.err;
    // The same refusal in JSON is a null, so the key stays present for a reader of the output. The
    // prefix also fixes open1 as the first topic listed.
    EXPECT_EQ(json.out.rfind("{\"process\":null,\"topics\":[{\"name\":\"open1\"", 0), 0u) << json.out;
}

TEST_F(AdminTest, HelpOnEveryCommand) {
    for (const char* command :
         {"create", "destroy", "list", "links", "publisher", "link", "unlink", "publish", "listen"}) {
        // Help is expected on standard output with exit code 0, unlike the message for a wrong
        // command line.
        RunResult r = admin({command, "--help"});
        EXPECT_EQ(r.rc, 0) << command;
        EXPECT_NE(r.out.find(command), std::string::npos) << r.out;
    }
    RunResult r = admin({"--help"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("publish"), std::string::npos) << r.out;
}

TEST_F(AdminTest, LinksWithCostsInEverySpellingOfTheDownstreamTopic) {
    ok({"create", "t3-up", "t3-a", "t3-b", "t3-c"});
    const std::string port = std::to_string(service_->managerPort());
    // The three links spell the downstream topic as a plain name, as a name at a manager, and as
    // the topic's own proxy. The second gives no cost, which is listed as 0 further down, and the
    // third a negative one.
    ok({"link", "t3-up", "t3-a", "5"});
    ok({"link", "t3-up", "t3-b@" + service_->managerProxyText()});
    ok({"link", "t3-up", "t3-c @ tcp://127.0.0.1:" + port, "-1"});

    std::vector<std::string> linked = lines(ok({"links", "t3-up"}));
    ASSERT_EQ(linked.size(), 3u);
    // Sorting removes any dependence on the order in which links are listed. As the lines start
    // with the name, indexes 0, 1 and 2 are then t3-a, t3-b and t3-c.
    std::sort(linked.begin(), linked.end());
    // The columns are name, cost and proxy, with two spaces between them.
    EXPECT_EQ(linked[0], "t3-a  5  t3-a @ tcp://127.0.0.1:" + port);
    EXPECT_EQ(linked[1].rfind("t3-b  0  ", 0), 0u) << linked[1];
    EXPECT_EQ(linked[2].rfind("t3-c  -1  ", 0), 0u) << linked[2];
    EXPECT_NE(ok({"links", "--json", "t3-up"}).find("{\"name\":\"t3-a\",\"cost\":5,"), std::string::npos);

    RunResult again = admin({"link", "t3-up", "t3-a"});
    // A second link to the same topic is refused, even though it asks for another cost (the
    // default instead of 5).
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.err, "corvane-admin: topic \"t3-up\" is already linked to \"t3-a\"\n");

    // Removal is tried by name and by proxy, the latter for a link made with the same spelling.
    // That leaves t3-b alone.
    ok({"unlink", "t3-up", "t3-a"});
    ok({"unlink", "t3-up", "t3-c @ tcp://127.0.0.1:" + port});
    linked = lines(ok({"links", "t3-up"}));
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].rfind("t3-b  0", 0), 0u);
}

TEST_F(AdminTest, ListenPrintsWhatPublishSends) {
    // The service delivers every event to subscribers as Idempotent,
    // whatever mode the publisher used.
    struct Case {
        std::vector<std::string> listenArgs;
        std::vector<std::string> publishArgs;
        // Begins with a space where the text style is used, because the timestamp comes before it.
        // In the JSON case the value "x" travels as a size byte and the character, 01 78, hence
        // size 2 and hex 0178.
        std::string expected;  // in the listener's line
    } cases[] = {
        {{}, {"tick", "--data", "12:00:01", "--context", "cost=3"}, " tick Idempotent {cost=3} string \"12:00:01\""},
        {{"--batch"}, {"op", "--data-hex", "00ff10", "--mode", "idempotent"}, " op Idempotent {} hex 00ff10"},
        {{"--datagram"}, {"ping"}, " ping Idempotent {} -"},
        {{"--json"},
         {"tick", "--data", "x", "-c", "a=b"},
         "\"operation\":\"tick\",\"mode\":\"Idempotent\",\"context\":{\"a\":\"b\"},\"size\":2,"
         "\"hex\":\"0178\",\"string\":\"x\"}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A topic per case, t4-0 to t4-3, keeps the events of one case away from the listener of
        // the next.
        const std::string topic = "t4-" + std::to_string(n++);
        SCOPED_TRACE(topic);
        ok({"create", topic});
        // With --count 2 the listener ends by itself after the second event, which is what lets
        // wait() return below.
        std::vector<std::string> listenArgs = {topic, "--count", "2"};
        listenArgs.insert(listenArgs.end(), c.listenArgs.begin(), c.listenArgs.end());
        // Must come before the publish, since listen() returns once the subscription is in place.
        auto listener = listen(listenArgs);

        std::vector<std::string> publish = {"publish", topic};
        publish.insert(publish.end(), c.publishArgs.begin(), c.publishArgs.end());
        publish.insert(publish.end(), {"--count", "2"});
        ok(publish);

        ASSERT_EQ(listener->wait(), 0) << listener->errorOutput();
        std::vector<std::string> received = lines(listener->output());
        ASSERT_EQ(received.size(), 2u) << listener->output();
        for (const auto& line : received) {
            EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        }
        // The summary goes to standard error, so the event lines on standard output stay free of
        // it and the count of two above holds.
        EXPECT_NE(listener->errorOutput().find("received 2 events"), std::string::npos);
    }
}

TEST_F(AdminTest, RetainSetsPrintsAndEndsAndRefusesBadValuesChangingNothing) {
    ok({"create", "t-retain"});
    // 1M is read in binary units, 1024 * 1024 = 1048576, as the setting below shows. Ten minutes
    // is long enough that the events do not expire while the test runs.
    ok({"retain", "t-retain", "--events", "3", "--seconds", "600", "--bytes", "1M"});
    const std::string setting = "topic \"t-retain\": retains events 3, seconds 600, bytes 1048576, in memory";
    // The first line of the output is the setting; what is held at the moment follows in the same
    // output and is looked for separately.
    EXPECT_EQ(lines(ok({"retain", "t-retain"})).at(0), setting);

    // The cases cover values that do not parse, such as "ten" or "12X", and values that parse but
    // make no acceptable setting: 0 events leaves no bound, and 1G is above the configured limit.
    struct Case {
        std::vector<std::string> args;
        std::string error;  // in the one line on standard error
    } bad[] = {
        {{"--events", "-1"}, "--events must be a whole number of at least 0"},
        {{"--events", "ten"}, "--events must be a whole number of at least 0, not \"ten\""},
        {{"--seconds", "1.5"}, "--seconds must be a whole number"},
        {{"--bytes", "12X"}, "--bytes must be a size of at least 0"},
        {{"--bytes", "-1K"}, "--bytes must be a size"},
        {{"--events", "0"}, "give at least one bound above 0"},
        {{"--durable"}, "--durable needs a bound"},
        {{"--bytes", "1G"}, "exceeds Corvane.Retention.SizeMax"},
    };
    for (const auto& c : bad) {
        std::vector<std::string> args = {"retain", "t-retain"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = admin(args);
        // --durable stands without a value, so args may have just three elements.
        SCOPED_TRACE(args[2] + " " + (args.size() > 3 ? args[3] : ""));
        EXPECT_NE(r.rc, 0);
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // Reading the setting back after each refusal shows that a bad request has not changed a
        // part of it.
        EXPECT_EQ(lines(ok({"retain", "t-retain"})).at(0), setting);
    }

    // A late listener gets the last three events, then the live ones.
    ok({"publish", "t-retain", "tick", "--count", "5", "--quiet"});
    // The count of 4 is three replayed events plus the live one published next, so the listener
    // ends exactly after both kinds were seen.
    auto listener = listen({"t-retain", "--replay", "all", "--count", "4"});
    ok({"publish", "t-retain", "live"});
    ASSERT_EQ(listener->wait(), 0) << listener->errorOutput();
    std::vector<std::string> received = lines(listener->output());
    ASSERT_EQ(received.size(), 4u) << listener->output();
    // Index 2 is the last replayed event and index 3 the live one, so this pair checks that the
    // replay comes first.
    EXPECT_NE(received[2].find(" tick "), std::string::npos) << received[2];
    EXPECT_NE(received[3].find(" live "), std::string::npos) << received[3];
    // Still 3 after a sixth event: the live one was retained and pushed out the oldest.
    EXPECT_NE(ok({"retain", "t-retain"}).find("retained: 3 events"), std::string::npos);
    EXPECT_NE(ok({"stats", "t-retain"}).find("replays 1 (3 events)"), std::string::npos);

    RunResult badReplay = admin({"listen", "t-retain", "--replay", "last"});
    // A bad --replay value is a command line error, so no listener is started that would have to
    // be ended.
    EXPECT_EQ(badReplay.rc, 2);
    EXPECT_NE(badReplay.err.find("--replay"), std::string::npos) << badReplay.err;

    ok({"retain", "t-retain", "--off"});
    EXPECT_EQ(lines(ok({"retain", "t-retain"})).at(0), "topic \"t-retain\": retains nothing");
}

TEST_F(AdminTest, CtrlCEndsListenCleanlyAndUnsubscribes) {
    ok({"create", "t5"});
    auto listener = listen({"t5"});
    ok({"publish", "t5", "first"});
    // Waits until the event is printed before sending the signal; otherwise the listener could end
    // early and report 0 events.
    ASSERT_TRUE(listener->waitForOutput(" first Idempotent"));
    listener->signal(SIGINT);
    // A result of 0 means the program handled the signal and exited by itself, as a process killed
    // by SIGINT would not give 0.
    EXPECT_EQ(listener->wait(), 0) << listener->errorOutput();
    EXPECT_NE(listener->errorOutput().find("received 1 event\n"), std::string::npos) << listener->errorOutput();
    // Trouble while leaving the topic would show up as a warning here.
    EXPECT_EQ(listener->errorOutput().find("warning"), std::string::npos) << listener->errorOutput();
}

TEST_F(AdminTest, LargeCountsShowProgressAndEveryEventArrives) {
    ok({"create", "t6"});
    auto listener = listen({"t6", "--count", "150"});
    // Uses admin() and not ok(), because the progress is written to standard error, which ok()
    // requires to be empty.
    RunResult r = admin({"publish", "t6", "n", "--count", "150", "--rate", "2000"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("published 150/150 events in "), std::string::npos) << r.err;
    ASSERT_EQ(listener->wait(), 0) << listener->errorOutput();
    // One line is printed per event, so 150 lines mean that none was lost or printed twice.
    EXPECT_EQ(lines(listener->output()).size(), 150u);
}

TEST_F(AdminTest, InteractivePromptOnATerminal) {
    std::vector<std::string> argv = {CORVANE_TOOLS_ADMIN, "--manager", service_->managerProxyText()};
    ChildProcess prompt(options(argv, Capture::Terminal));
    // Waits for the prompt before typing, so the keys reach the program when it is ready to read
    // them.
    ASSERT_TRUE(prompt.waitForOutput("corvane> ")) << prompt.output();

    prompt.write("create t7-one\r");
    // "\r" is what the Enter key sends on a terminal.
    prompt.write("list\r");
    // "\r\n" before the name: a line of list's output, not the echo of the command.
    ASSERT_TRUE(prompt.waitForOutput("\r\nt7-one\r\n")) << prompt.output();
    prompt.write("links t7-none\r");
    ASSERT_TRUE(prompt.waitForOutput("corvane-admin: no such topic \"t7-none\"")) << prompt.output();

    // Line editing (a typo rubbed out) and history (Ctrl-P three times back
    // to "list").
    prompt.write("create t7-tw\x7fwo\r");
    // The byte 0x7f in the line above rubs out the "w", so "t7-tw" becomes "t7-t" and then
    // "t7-two". Going back in the history passes that create, then "links t7-none", then reaches
    // "list": a command that failed is kept there too, and the count of three depends on it.
    prompt.write("\x10\x10\x10\r");
    // Both names must be on adjacent lines, so no other test may create a topic that is listed
    // between them.
    ASSERT_TRUE(prompt.waitForOutput("\r\nt7-one\r\nt7-two\r\n")) << prompt.output();

    // Ctrl-C ends a listen and comes back to the prompt; at the prompt it
    // does nothing.
    prompt.write("listen t7-one\r");
    ASSERT_TRUE(prompt.waitForOutput("listening to topic \"t7-one\"")) << prompt.output();
    // The byte 0x03 is Ctrl-C. It is sent after the "listening" message, so it meets the running
    // listen and not the prompt.
    prompt.write("\x03");
    ASSERT_TRUE(prompt.waitForOutput("received 0 events")) << prompt.output();
    prompt.write("\x03");
    // A command that still works after the second Ctrl-C shows that the prompt survived it.
    prompt.write("publisher t7-two\r");
    ASSERT_TRUE(prompt.waitForOutput("t7-two/publish @ ")) << prompt.output();
    prompt.write("quit\r");
    // The history file is read after the program has ended, so whatever it saves on leaving is in
    // place.
    EXPECT_EQ(prompt.wait(), 0) << prompt.output();

    std::ifstream history(home_->path() / ".corvane_admin_history");
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string saved((std::istreambuf_iterator<char>(history)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("t7-one"), std::string::npos) << saved;
}

TEST_F(AdminTest, CommandsFromAPipeWhenNotOnATerminal) {
    ChildProcess session(options(adminArgv({})));
    session.write("create t8\nlist\ndestroy t8-none\nfrobnicate\n");
    // The end of input is what ends the session here, since no quit is sent; without it wait()
    // would not return.
    session.closeInput();
    EXPECT_EQ(session.wait(), 2);  // one command failed, one was not known
    EXPECT_NE(session.output().find("t8\n"), std::string::npos) << session.output();
    // The whole text is compared, so a prompt or echo on standard error would fail too. The second
    // message also shows that the session went on after the failed destroy.
    EXPECT_EQ(session.errorOutput(),
              "corvane-admin: no such topic \"t8-none\"\n"
              "corvane-admin: The following argument was not expected: frobnicate (see --help)\n");
}

TEST_F(AdminTest, ClockExamplesExchangeATick) {
    std::vector<std::string> subscriberArgv = {CORVANE_TOOLS_CLOCK_SUBSCRIBER,
                                               "--manager",
                                               service_->managerProxyText(),
                                               "--topic",
                                               "t9-time",
                                               "--count",
                                               "1"};
    // Started first and waited for, so that the tick is published to an existing subscription. The
    // test does not create the topic itself; both programs just get its name.
    ChildProcess subscriber(options(subscriberArgv));
    ASSERT_TRUE(subscriber.waitForOutput("subscribed to topic t9-time")) << subscriber.errorOutput();

    RunResult publisher = run({CORVANE_TOOLS_CLOCK_PUBLISHER, "--manager", service_->managerProxyText(), "--topic",
                               "t9-time", "--count", "1"},
                              env());
    ASSERT_EQ(publisher.rc, 0) << publisher.err;
    ASSERT_EQ(publisher.out.rfind("published tick ", 0), 0u) << publisher.out;
    // "published tick " has 15 characters, so the time remains. The ASSERT above guarantees that
    // prefix, without which at() or substr() could throw.
    const std::string time = lines(publisher.out).at(0).substr(15);

    EXPECT_EQ(subscriber.wait(), 0) << subscriber.errorOutput();
    // The time printed by the publisher must arrive unchanged, which ties the two outputs together
    // whatever the clock says.
    EXPECT_NE(subscriber.output().find("tick " + time + "\n"), std::string::npos) << subscriber.output();
}

TEST_F(AdminTest, MinimalExamplesExchangeATickAndTheSubscriberUnsubscribesAtTheEnd) {
    ChildProcess subscriber(options({CORVANE_TOOLS_MINIMAL_SUBSCRIBER, service_->managerProxyText()}));
    // The subscriber says nothing when it has subscribed: publish until a
    // tick arrives, a bounded number of times.
    bool arrived = false;
    // Up to 40 tries with a wait of 250 ms each give the subscriber about ten seconds, plus the
    // time the publishers take. The publisher has to succeed also in rounds where nobody is
    // subscribed yet.
    for (int attempt = 0; attempt < 40 && !arrived; ++attempt) {
        RunResult publisher = run({CORVANE_TOOLS_MINIMAL_PUBLISHER, service_->managerProxyText()}, env());
        ASSERT_EQ(publisher.rc, 0) << publisher.err;
        arrived = subscriber.waitForOutput("tick 12:00:00\n", 250ms);
    }
    EXPECT_TRUE(arrived) << subscriber.errorOutput();
    // The end of input tells this subscriber to finish. An empty standard error and exit code 0
    // then stand for an orderly end.
    subscriber.closeInput();
    EXPECT_EQ(subscriber.wait(), 0) << subscriber.errorOutput();
    EXPECT_EQ(subscriber.errorOutput(), "");
}

}  // namespace

TEST_F(AdminTest, QuoteExamplesExchangeTypedRecordsInBatches) {
    // The count of 4 matches what the publisher sends, 2 rounds of 2 symbols, so the subscriber
    // ends by itself after the last quote.
    ChildProcess subscriber(options({CORVANE_TOOLS_QUOTE_SUBSCRIBER, "--manager", service_->managerProxyText(),
                                     "--topic", "t10-quotes", "--count", "4"}));
    ASSERT_TRUE(subscriber.waitForOutput("subscribed to topic t10-quotes")) << subscriber.errorOutput();
    RunResult publisher = run({CORVANE_TOOLS_QUOTE_PUBLISHER, "--manager", service_->managerProxyText(), "--topic",
                               "t10-quotes", "--count", "2", "--interval", "0"},
                              env());
    // Checked before waiting: had the publisher failed, the subscriber would be short of quotes
    // and wait() might not return.
    ASSERT_EQ(publisher.rc, 0) << publisher.err;
    EXPECT_EQ(subscriber.wait(), 0) << subscriber.errorOutput();
    // Two rounds of two symbols, each quote with its growing price history.
    EXPECT_EQ(subscriber.output(),
              "subscribed to topic t10-quotes; press Ctrl-C to stop\n"
              "quote ACME 102 volume 100 recent 102\n"
              "quote INIT 12.75 volume 100 recent 12.75\n"
              "quote ACME 101.75 volume 200 recent 102 101.75\n"
              "quote INIT 12.5 volume 200 recent 12.75 12.5\n");
}
