// Every operation of the four interfaces, called from this process on the
// test servants of another one (TestServer.cpp), over TCP on 127.0.0.1.
#include <Corvane/Corvane.h>
#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/Zul.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

using Corvane::TopicPrx;
using CorvaneInternal::TopicInternalPrx;
using CorvaneInternal::TopicLinkPrx;
using CorvaneTestSupport::ChildProcess;

// A test program with pipes; it ends when its input closes, and is killed if
// it is still there when the test drops it.
CorvaneTestSupport::ProcessOptions program(const std::vector<std::string>& argv) {
    // The first element of argv is the program to run, the rest are its arguments.
    CorvaneTestSupport::ProcessOptions options;
    options.argv = argv;
    options.stopGrace = 0ms;
    return options;
}

// One server process and one communicator serve the whole suite. The server's first output line
// gives its endpoints, and proxies are made by joining an identity with them. A probe object in
// the server returns the calls recorded by the servants and the number of requests to the topic
// servants. Servant state lasts from test to test, so tests empty the record first and compare
// request counts as differences.
class CrossProcessTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<ChildProcess>(program({CORVANE_INTERFACES_TEST_SERVER}));
        std::string line = server_->readLine(30s);
        // A failed assertion returns from here with communicator_ still null, which SetUp then
        // reports instead of using it.
        ASSERT_EQ(line.rfind("endpoints ", 0), 0u) << line;
        // "endpoints " is 10 characters long; what follows is used unchanged in each proxy string.
        endpoints_ = line.substr(10);
        communicator_ = Zul::initialize();
    }
    // The communicator goes first, while the server is still there. Both checks are needed because
    // set-up may have stopped half way.
    static void TearDownTestSuite() {
        if (communicator_) communicator_->destroy();
        communicator_ = nullptr;
        if (server_) {
            server_->closeInput();  // ends the server
            server_->wait(20s);
        }
        // Dropping the object kills a server that did not end within the 20 seconds.
        server_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(communicator_);
        take();  // lines of earlier tests
    }

    static Zul::ObjectPrx proxy(const std::string& identity) {
        return communicator_->stringToProxy(identity + " @ " + endpoints_);
    }
    static std::string text(const Zul::ObjectPrx& prx) { return communicator_->proxyToString(prx); }

    // The lines the servants recorded since the last call.
    static std::string take() {
        Zul::ByteSeq out;
        // The probe is called by operation name without a typed proxy, so the result arrives as
        // encoded bytes and is decoded by hand below. Taking the lines also empties the record, so
        // a second call returns only what came in between.
        proxy("probe")->zul_invoke("take", Zul::OperationMode::Normal, {}, out);
        Zul::MarshalStream is(communicator_->instance());
        is.bytes() = out;
        std::string lines;
        is.read(lines);
        return lines;
    }
    // The number of requests the topic servants have dispatched so far.
    static std::int32_t requests() {
        // Calls to the probe itself are not counted, so reading the number does not change it.
        Zul::ByteSeq out;
        proxy("probe")->zul_invoke("requests", Zul::OperationMode::Normal, {}, out);
        Zul::MarshalStream is(communicator_->instance());
        is.bytes() = out;
        std::int32_t n = 0;
        is.read(n);
        return n;
    }

    static Corvane::TopicManagerPrx manager() {
        return Corvane::TopicManagerPrx::uncheckedCast(proxy("Test/TopicManager"));
    }
    // An unchecked cast sends nothing, so making a proxy adds no request, and the name may belong
    // to an object of another type.
    static TopicPrx topic(const std::string& name) { return TopicPrx::uncheckedCast(proxy(name)); }

    static inline std::unique_ptr<ChildProcess> server_;
    static inline std::string endpoints_;
    static inline Zul::CommunicatorPtr communicator_;
};

TEST_F(CrossProcessTest, TopicManagerOperationsReturnWholeValuesAndRaiseTheirExceptions) {
    Corvane::TopicManagerPrx m = manager();

    TopicPrx created = m->createTopic("news");
    EXPECT_EQ(created, topic("news"));
    EXPECT_EQ(m->retrieveTopic("topic"), topic("topic"));
    Corvane::TopicDict all = m->retrieveAllTopics();
    // "news" is absent although createTopic has just returned its proxy: the test manager answers
    // with a fixed pair.
    EXPECT_EQ(all, (Corvane::TopicDict{{"plain", topic("plain")}, {"topic", topic("topic")}}));

    // Caught by hand rather than with EXPECT_THROW, because the name carried inside the exception
    // is checked too.
    try {
        m->createTopic("taken");
        ADD_FAILURE() << "createTopic of an existing name raised nothing";
    } catch (const Corvane::TopicExists& ex) {
        EXPECT_EQ(ex.name, "taken");
    }
    try {
        m->retrieveTopic("missing", {{"who", "test"}});
        ADD_FAILURE() << "retrieveTopic of a missing name raised nothing";
    } catch (const Corvane::NoSuchTopic& ex) {
        EXPECT_EQ(ex.name, "missing");
    }
    EXPECT_EQ(take(),
              "createTopic news\nretrieveTopic topic\ncreateTopic taken\n"
              "retrieveTopic missing ctx={who=test}");
}

TEST_F(CrossProcessTest, InterfaceChecksumsOfTheServerMatchTheClientLibrary) {
    Zul::ChecksumDict remote = manager()->getInterfaceChecksums();
    // The checksums known to this process, for comparison with those the server reports.
    Zul::ChecksumDict local = Zul::interfaceChecksums();
    for (const char* id : {"::Corvane::Topic", "::Corvane::TopicManager"}) {
        ASSERT_TRUE(remote.count(id)) << id;
        EXPECT_EQ(remote[id].size(), 64u) << id;
        EXPECT_EQ(remote[id], local[id]) << id;
    }
    // For these two only the server's side is checked. A missing id would make operator[] return
    // an empty string, whose size 0 fails the test.
    for (const char* id : {"::Corvane::TopicLink", "::Corvane::TopicInternal"}) {
        EXPECT_EQ(remote[id].size(), 64u) << id;
    }
}

TEST_F(CrossProcessTest, TopicOperationsCarryTheirArgumentsWhole) {
    TopicPrx t = topic("topic");
    EXPECT_EQ(t->getName(), "topic");
    EXPECT_EQ(t->getPublisher(), proxy("topic/publish"));

    // A oneway proxy, so that the text recorded by the server shows that the proxy's mode travels
    // along with its identity.
    Zul::ObjectPrx subscriber = proxy("subscriber")->zul_oneway();
    t->subscribe({{"reliability", "batch"}, {"x", ""}}, subscriber);
    t->unsubscribe(subscriber, {{"k", "v"}});
    // An empty map and a null proxy are valid arguments and must arrive as such, recorded as {}
    // and null.
    t->subscribe({}, nullptr);
    t->destroy({{"why", "test"}});
    EXPECT_EQ(take(), "subscribe {reliability=batch,x=} " + text(subscriber) + "\nunsubscribe " + text(subscriber) +
                          " ctx={k=v}\nsubscribe {} null\ndestroy ctx={why=test}");
}

TEST_F(CrossProcessTest, LinkAndUnlinkKeepLinksAndRaiseTheirExceptions) {
    TopicPrx t = topic("topic");
    TopicPrx other = topic("plain");
    // A negative cost shows that the sign survives the trip.
    t->link(other, -7);
    EXPECT_EQ(t->getLinkInfoSeq(), (Corvane::LinkInfoSeq{{other, "plain", -7}}));
    try {
        t->link(other, 1);
        ADD_FAILURE() << "a second link raised nothing";
    } catch (const Corvane::LinkExists& ex) {
        EXPECT_EQ(ex.name, "plain");
    }
    // Also removes the link from the shared servant, so that later tests find it without links.
    t->unlink(other);
    EXPECT_TRUE(t->getLinkInfoSeq().empty());
    try {
        t->unlink(other);
        ADD_FAILURE() << "unlink without a link raised nothing";
    } catch (const Corvane::NoSuchLink& ex) {
        EXPECT_EQ(ex.name, "plain");
    }
}

TEST_F(CrossProcessTest, UndeclaredUserExceptionsArriveAsUnknownUserException) {
    // "liar" answers everything with LinkExists: only link declares it.
    TopicPrx liar = topic("liar");
    EXPECT_THROW(liar->link(topic("plain"), 0), Corvane::LinkExists);
    // Neither unlink nor getName declares LinkExists, so the caller gets UnknownUserException in
    // its place.
    EXPECT_THROW(liar->unlink(topic("plain")), Zul::UnknownUserException);
    EXPECT_THROW(liar->getName(), Zul::UnknownUserException);
    try {
        TopicLinkPrx::uncheckedCast(liar)->forward("op", Zul::OperationMode::Normal, {}, {});
        ADD_FAILURE() << "forward raised nothing";
    } catch (const Zul::UnknownUserException& ex) {
        // The type of the undeclared exception is not lost: its id arrives as text.
        EXPECT_EQ(ex.unknown, "::Corvane::LinkExists");
    }
    EXPECT_THROW(TopicInternalPrx::uncheckedCast(liar)->getLinkProxy(), Zul::UnknownUserException);
}

TEST_F(CrossProcessTest, ForwardCarriesOperationModeDataAndContextInOrder) {
    TopicLinkPrx link = TopicLinkPrx::uncheckedCast(proxy("topic/link"));
    // The bytes include 0x00 and 0xff, so data cut at a zero would show. The context is written
    // with cost first but comes back as {a=b,cost=3}, because the map is ordered by key.
    link->forward("publish", Zul::OperationMode::Idempotent, {0x00, 0xff, 0x10}, {{"cost", "3"}, {"a", "b"}});
    link->forward("", Zul::OperationMode::Normal, {}, {}, {{"via", "ctx"}});
    // The two spaces in "forward  Normal" enclose the empty operation name of the second call.
    EXPECT_EQ(take(),
              "forward publish Idempotent [00ff10] {a=b,cost=3}\n"
              "forward  Normal [] {} ctx={via=ctx}");

    // Not restricted to twoway proxies: a oneway forward arrives too.
    TopicLinkPrx oneway = TopicLinkPrx::uncheckedCast(link->zul_oneway());
    // A oneway call returns without a reply, so the servant may not have run yet when it does. The
    // loop below asks until a line appears or 20 seconds pass.
    oneway->forward("late", Zul::OperationMode::Nonmutating, {0x01}, {});
    std::string lines;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         lines.empty() && std::chrono::steady_clock::now() < deadline;) {
        lines = take();
    }
    EXPECT_EQ(lines, "forward late Nonmutating [01] {}");
}

TEST_F(CrossProcessTest, GetLinkProxyReturnsTheLinkObjectOrNull) {
    TopicInternalPrx t = TopicInternalPrx::uncheckedCast(proxy("topic"));
    TopicLinkPrx link = t->getLinkProxy();
    EXPECT_EQ(link, proxy("topic/link"));
    EXPECT_EQ(link->zul_id(), "::Corvane::TopicLink");

    // The server returns a null proxy here, which must equal a default-constructed one and not
    // raise.
    EXPECT_EQ(TopicInternalPrx::uncheckedCast(proxy("nolink"))->getLinkProxy({{"k", "v"}}), TopicLinkPrx());
    EXPECT_EQ(take(), "getLinkProxy\ngetLinkProxy ctx={k=v}");
}

TEST_F(CrossProcessTest, GetLinkProxyOnAOnewayProxyFailsBeforeSending) {
    std::int32_t before = requests();
    // Runs the same check for both proxy forms by calling the member function that makes each of
    // them.
    for (auto form : {&Zul::ObjectProxy::zul_oneway, &Zul::ObjectProxy::zul_batchOneway}) {
        TopicInternalPrx t = TopicInternalPrx::uncheckedCast((proxy("topic").get()->*form)());
        try {
            t->getLinkProxy();
            ADD_FAILURE() << "getLinkProxy on a oneway proxy raised nothing";
        } catch (const Zul::TwowayOnlyException& ex) {
            EXPECT_EQ(ex.operation, "getLinkProxy");
        }
        // Sends whatever the batch proxy may have queued. Without this, a request that was wrongly
        // queued would stay in this process and the unchanged count would prove nothing.
        t->zul_flushBatchRequests();
    }
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(take(), "");
}

// The request counter shows the cost of each cast: one request when the object has to be asked,
// none when the proxy already has the wanted type.
TEST_F(CrossProcessTest, CheckedNarrowingAsksOnlyWhenTheProxyIsNotInternalYet) {
    std::int32_t before = requests();
    // Not a TopicInternal: the object says no.
    EXPECT_FALSE(TopicInternalPrx::checkedCast(topic("plain")));
    EXPECT_EQ(requests(), before + 1);

    // A Topic proxy of a TopicInternal object: one zul_isA.
    TopicInternalPrx internal = TopicInternalPrx::checkedCast(topic("topic"));
    ASSERT_TRUE(internal);
    EXPECT_EQ(requests(), before + 2);

    // Already a TopicInternal proxy, seen as a TopicPrx: used as it is.
    TopicPrx asTopic = internal;
    // Comparing the raw pointers shows that the same proxy object comes back, not an equal copy.
    EXPECT_EQ(TopicInternalPrx::checkedCast(asTopic).get(), internal.get());
    EXPECT_EQ(requests(), before + 2);
}

TEST_F(CrossProcessTest, TypeQueriesOfRemoteObjects) {
    TopicPrx t = topic("topic");
    // The list is in alphabetical order and includes the base interfaces, while zul_id below names
    // only the most derived one.
    EXPECT_EQ(t->zul_ids(), (Zul::StringSeq{"::Corvane::Topic", "::Corvane::TopicInternal", "::Zul::Object"}));
    EXPECT_EQ(t->zul_id(), "::Corvane::TopicInternal");
    EXPECT_TRUE(t->zul_isA("::Corvane::Topic"));
    Zul::ObjectPrx link = proxy("topic/link");
    EXPECT_EQ(link->zul_ids(), (Zul::StringSeq{"::Corvane::TopicLink", "::Zul::Object"}));
    EXPECT_FALSE(link->zul_isA("::Corvane::Topic"));
    EXPECT_EQ(manager()->zul_ids(), (Zul::StringSeq{"::Corvane::TopicManager", "::Zul::Object"}));
    EXPECT_EQ(topic("plain")->zul_ids(), (Zul::StringSeq{"::Corvane::Topic", "::Zul::Object"}));
}

TEST_F(CrossProcessTest, OperationsOutsideTheTableAreMissingOperations) {
    // A Topic operation sent to a link object, a name differing in case, and
    // an operation of TopicInternal sent to a plain Topic.
    EXPECT_THROW(TopicPrx::uncheckedCast(proxy("topic/link"))->getName(), Zul::OperationNotExistException);
    Zul::ByteSeq out;
    // Sent by name, because the typed proxy offers no way to send a name with different case.
    EXPECT_THROW(proxy("topic/link")->zul_invoke("Forward", Zul::OperationMode::Normal, {}, out),
                 Zul::OperationNotExistException);
    EXPECT_THROW(TopicInternalPrx::uncheckedCast(proxy("plain"))->getLinkProxy(), Zul::OperationNotExistException);
}

TEST_F(CrossProcessTest, AClientLinkedOnlyWithTheClientLibraryReachesEveryOperation) {
    // The client makes its own checks in its own process; only its exit code is seen here, and 0
    // means that they passed.
    ChildProcess client(program({CORVANE_INTERFACES_TEST_CLIENT, endpoints_}));
    client.closeInput();
    EXPECT_EQ(client.wait(60s), 0);
}

}  // namespace
