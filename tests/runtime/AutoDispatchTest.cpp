// `<Adapter>.Dispatch = auto`, the default: a connection's requests are
// dispatched on the I/O thread that read them while nothing of it waits for
// the dispatch pool; a servant that holds that thread past
// Zul.ThreadPool.IO.ServantLimit has its reactor relieved by a stand-in
// thread, and its connection dispatches on the pool from then on.
#include <Zul/RuntimeStats.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/RuntimeFixture.h"

using namespace RuntimeTest;

namespace {

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Records each request's payload and the name of the thread that
// dispatched it. "block" waits (at most 20 s) until release(); "work" keeps
// the thread busy for 50 us; "call" first makes a twoway call through the
// proxy given to callThrough().
class GateServant : public Zul::Blobject {
public:
    struct Seen {
        std::string operation;
        std::string payload;
        std::string thread;
    };

    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq& out, const Zul::Current& current) override {
        if (current.operation == "call") {
            Zul::ByteSeq reply;
            next_->zul_invoke("echo", Zul::OperationMode::Normal, in, reply);
        }
        if (current.operation == "work") {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        std::unique_lock lock(mutex_);
        seen_.push_back(Seen{current.operation, std::string(in.begin(), in.end()), threadName()});
        cond_.notify_all();
        if (current.operation == "block") {
            ++blocked_;
            cond_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            --blocked_;
        }
        out = in;
        return true;
    }

    void callThrough(const Zul::ObjectPrx& next) { next_ = next; }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }
    int blocked() const {
        std::lock_guard lock(mutex_);
        return blocked_;
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Seen> seen_;
    bool released_ = false;
    int blocked_ = 0;
    Zul::ObjectPrx next_;
};
using GateServantPtr = ZulUtil::Handle<GateServant>;

Zul::CommunicatorPtr makeLogged(const Zul::PropertyDict& props, const Zul::LoggerPtr& logger) {
    Zul::InitOptions data;
    data.properties = Zul::createProperties();
    for (const auto& [k, v] : props) data.properties->setProperty(k, v);
    data.logger = logger;
    return Zul::initialize(data);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

TEST(AutoDispatch, EachModeDispatchesOnItsThreads) {
    struct Case {
        const char* dispatch;  // "" leaves the default
        const char* thread;    // the start of the dispatching thread's name
    };
    for (const Case& c :
         {Case{"", "zul-io-"}, Case{"auto", "zul-io-"}, Case{"io", "zul-io-"}, Case{"pool", "zul-pool-"}}) {
        SCOPED_TRACE(c.dispatch);
        Zul::PropertyDict props;
        if (*c.dispatch != '\0') props["A.Dispatch"] = c.dispatch;
        CommunicatorGuard server(makeCommunicator(props));
        CommunicatorGuard client(makeCommunicator());
        auto adapter = server->createObjectAdapterWithEndpoints("A", "tcp://127.0.0.1:0");
        GateServantPtr servant = new GateServant;
        adapter->add(servant, Zul::stringToIdentity("gate"));
        adapter->activate();
        Zul::ObjectPrx gate = client->stringToProxy("gate @ " + adapter->getEndpoints());
        Zul::ByteSeq out;
        ASSERT_TRUE(gate->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("x"), out));
        EXPECT_EQ(out, bytesOf("x"));
        ASSERT_EQ(servant->seen().size(), 1u);
        EXPECT_TRUE(startsWith(servant->seen()[0].thread, c.thread)) << servant->seen()[0].thread;
    }
}

// One reactor on the server, so both clients' connections share its thread.
// The first client's "block" holds that thread; the second client is
// answered all the same, the first one's connection stays open (its peer
// hears from it while it reads nothing), and what the first client sent
// behind "block" is dispatched in order, on the pool.
TEST(AutoDispatch, AServantThatBlocksStallsNeitherItsReactorNorItsOrder) {
    WarningLoggerPtr serverLog = new WarningLogger;
    WarningLoggerPtr clientLog = new WarningLogger;
    // Heartbeats every 200 ms, a connection closed after 400 ms of silence:
    // far less than the block lasts.
    const Zul::PropertyDict beats{{"Zul.Connection.HeartbeatInterval", "200"}, {"Zul.Connection.HeartbeatMissed", "2"}};
    Zul::PropertyDict serverProps = beats;
    serverProps["Zul.ThreadPool.IO.Size"] = "1";
    CommunicatorGuard server(makeLogged(serverProps, serverLog));
    CommunicatorGuard first(makeLogged(beats, clientLog));
    CommunicatorGuard second(makeCommunicator());
    auto adapter = server->createObjectAdapterWithEndpoints("A", "tcp://127.0.0.1:0");
    GateServantPtr servant = new GateServant;
    adapter->add(servant, Zul::stringToIdentity("gate"));
    adapter->activate();
    const std::string gate = "gate @ " + adapter->getEndpoints();

    Zul::ObjectPrx oneway = first->stringToProxy(gate)->zul_oneway();
    Zul::ByteSeq out;
    constexpr int kBefore = 100;
    constexpr int kAfter = 100;
    for (int k = 0; k < kBefore; ++k) {
        ASSERT_TRUE(oneway->zul_invoke("seq", Zul::OperationMode::Normal, bytesOf(std::to_string(k)), out));
    }
    ASSERT_TRUE(oneway->zul_invoke("block", Zul::OperationMode::Normal, {}, out));
    for (int k = kBefore; k < kBefore + kAfter; ++k) {
        ASSERT_TRUE(oneway->zul_invoke("seq", Zul::OperationMode::Normal, bytesOf(std::to_string(k)), out));
    }
    ASSERT_TRUE(waitUntil([&] { return servant->blocked() == 1; }));

    Zul::ObjectPrx other = second->stringToProxy(gate)->zul_timeout(10000);
    ASSERT_TRUE(other->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("other"), out));
    EXPECT_EQ(out, bytesOf("other"));
    EXPECT_EQ(servant->blocked(), 1);
    // The first client hears from the server while the server reads
    // nothing of it, for longer than its heartbeat rule allows silence.
    const auto seenBefore = servant->seen().size();
    const std::int64_t heard = Zul::runtimeStats(first.get()).messagesIn;
    ASSERT_TRUE(waitUntil([&] { return Zul::runtimeStats(first.get()).messagesIn >= heard + 6; }));
    EXPECT_EQ(servant->seen().size(), seenBefore);  // nothing overtook "block"
    servant->release();

    ASSERT_TRUE(first->stringToProxy(gate)->zul_timeout(10000)->zul_invoke("echo", Zul::OperationMode::Normal,
                                                                           bytesOf("after"), out));
    EXPECT_TRUE(clientLog->containing("closing").empty());
    std::vector<std::string> order;
    for (const auto& s : servant->seen()) {
        if (s.operation == "seq") order.push_back(s.payload);
    }
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kBefore + kAfter));
    for (int k = 0; k < kBefore + kAfter; ++k) ASSERT_EQ(order[static_cast<std::size_t>(k)], std::to_string(k));
    const auto seen = servant->seen();
    EXPECT_TRUE(startsWith(seen.back().thread, "zul-pool-")) << seen.back().thread;
    EXPECT_EQ(serverLog->containing("held an I/O thread").size(), 1u);
}

// Without heartbeats the held connection has nothing to send while its
// thread is relieved; the servant's return all the same gives the thread
// its reactor back, and the connection goes on, on the pool.
TEST(AutoDispatch, AServantThatBlocksWithoutHeartbeatsGetsItsThreadBack) {
    const Zul::PropertyDict noBeats{{"Zul.Connection.HeartbeatInterval", "0"}};
    Zul::PropertyDict serverProps = noBeats;
    serverProps["Zul.ThreadPool.IO.Size"] = "1";
    CommunicatorGuard server(makeCommunicator(serverProps));
    CommunicatorGuard first(makeCommunicator(noBeats));
    CommunicatorGuard second(makeCommunicator());
    GateServantPtr servant = new GateServant;
    auto adapter = serve(server.get(), "A", servant, "gate");
    const std::string gate = "gate @ " + adapter->getEndpoints();
    Zul::ByteSeq out;
    ASSERT_TRUE(first->stringToProxy(gate)->zul_oneway()->zul_invoke("block", Zul::OperationMode::Normal, {}, out));
    ASSERT_TRUE(waitUntil([&] { return servant->blocked() == 1; }));
    // Answered by the stand-in: the blocked thread was relieved.
    ASSERT_TRUE(second->stringToProxy(gate)->zul_timeout(10000)->zul_invoke("echo", Zul::OperationMode::Normal,
                                                                            bytesOf("other"), out));
    servant->release();
    ASSERT_TRUE(waitUntil([&] { return servant->blocked() == 0; }));

    ASSERT_TRUE(first->stringToProxy(gate)->zul_timeout(10000)->zul_invoke("echo", Zul::OperationMode::Normal,
                                                                           bytesOf("after"), out));
    EXPECT_EQ(out, bytesOf("after"));
    EXPECT_TRUE(startsWith(servant->seen().back().thread, "zul-pool-")) << servant->seen().back().thread;
}

// A batch of 3,000 requests of 50 us each holds the thread three times the
// servant limit (50 ms), but no servant holds it for long: the reactor is
// not relieved, and the connection keeps dispatching on its I/O thread.
TEST(AutoDispatch, ARunOfQuickRequestsLongerThanTheLimitIsNoBlockingServant) {
    WarningLoggerPtr serverLog = new WarningLogger;
    CommunicatorGuard server(
        makeLogged({{"Zul.ThreadPool.IO.Size", "1"}, {"Zul.ThreadPool.IO.ServantLimit", "50"}}, serverLog));
    CommunicatorGuard client(makeCommunicator());
    GateServantPtr servant = new GateServant;
    auto adapter = serve(server.get(), "A", servant, "gate");
    Zul::ObjectPrx gate = client->stringToProxy("gate @ " + adapter->getEndpoints());
    Zul::ObjectPrx batch = gate->zul_batchOneway();
    constexpr int kRequests = 3000;
    Zul::ByteSeq out;
    for (int k = 0; k < kRequests; ++k) {
        ASSERT_TRUE(batch->zul_invoke("work", Zul::OperationMode::Normal, bytesOf(std::to_string(k)), out));
    }
    batch->zul_flushBatchRequests();
    ASSERT_TRUE(gate->zul_timeout(15000)->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("after"), out));
    const auto seen = servant->seen();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRequests + 1));
    EXPECT_TRUE(startsWith(seen.back().thread, "zul-io-")) << seen.back().thread;
    EXPECT_TRUE(serverLog->containing("held an I/O thread").empty());
}

// The servant's twoway call is answered on a connection of the server's one
// reactor, the reactor whose thread the servant holds: the stand-in reads
// the reply.
TEST(AutoDispatch, AServantGetsTheReplyThatItsOwnReactorReads) {
    CommunicatorGuard server(makeCommunicator({{"Zul.ThreadPool.IO.Size", "1"}}));
    CommunicatorGuard far(makeCommunicator());
    CommunicatorGuard client(makeCommunicator());
    auto farAdapter = far->createObjectAdapterWithEndpoints("Far", "tcp://127.0.0.1:0");
    GateServantPtr farServant = new GateServant;
    farAdapter->add(farServant, Zul::stringToIdentity("far"));
    farAdapter->activate();
    auto adapter = server->createObjectAdapterWithEndpoints("A", "tcp://127.0.0.1:0");
    GateServantPtr servant = new GateServant;
    servant->callThrough(server->stringToProxy("far @ " + farAdapter->getEndpoints())->zul_timeout(10000));
    adapter->add(servant, Zul::stringToIdentity("gate"));
    adapter->activate();

    Zul::ObjectPrx gate = client->stringToProxy("gate @ " + adapter->getEndpoints())->zul_timeout(15000);
    Zul::ByteSeq out;
    ASSERT_TRUE(gate->zul_invoke("call", Zul::OperationMode::Normal, bytesOf("x"), out));
    EXPECT_EQ(out, bytesOf("x"));
    ASSERT_EQ(farServant->seen().size(), 1u);
}

namespace {
// The voluntary context switches of this process' thread named `name`,
// or -1 while there is none.
long switchesOf(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
    }
    return -1;
}
}  // namespace

// The watch looks at the reactors while dispatches run, and goes to sleep
// once they stop: an idle process wakes no thread.
TEST(AutoDispatch, TheWatchSleepsWhenNothingIsDispatched) {
    CommunicatorGuard server(makeCommunicator());
    CommunicatorGuard client(makeCommunicator());
    auto adapter = server->createObjectAdapterWithEndpoints("A", "tcp://127.0.0.1:0");
    adapter->add(new GateServant, Zul::stringToIdentity("gate"));
    adapter->activate();
    Zul::ByteSeq out;
    ASSERT_TRUE(client->stringToProxy("gate @ " + adapter->getEndpoints())
                    ->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("x"), out));
    ASSERT_TRUE(waitUntil([] { return switchesOf("zul-io-watch") >= 0; }));
    // Awake, it looks every 2 ms; asleep, it stays put for a quarter of a
    // second, a hundred of its looks.
    EXPECT_TRUE(waitUntil([] {
        const long before = switchesOf("zul-io-watch");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return switchesOf("zul-io-watch") == before;
    }));
}
