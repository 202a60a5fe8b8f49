// The subscriber factory and the three subscriber kinds over real loopback
// servants: delivery forms and modes, shared delivery proxies and their
// failures, batched registration with the flusher, and the link rules.

#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/LocalException.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "BatchObjectSubscriber.h"
#include "Flusher.h"
#include "LinkProxy.h"
#include "LinkSubscriber.h"
#include "ObjectSubscriber.h"
#include "ServiceTestSupport.h"
#include "SubscriberFactory.h"
#include "support/ClosedPort.h"
#include "support/ListeningPort.h"

using namespace Corvane;
using CorvaneTest::CountingServant;
using CorvaneTest::CountingServantPtr;

namespace {

// A link object that keeps what is forwarded to it.
class RecordingLink : public CorvaneInternal::TopicLink {
public:
    struct Forward {
        std::string op;
        Zul::OperationMode mode;
        Zul::ByteSeq data;
        Zul::Context context;
        Zul::Context requestContext;
    };
    void forward(const std::string& op, Zul::OperationMode mode, const Zul::ByteSeq& data, const Zul::Context& context,
                 const Zul::Current& current) override {
        Lock sync(monitor_.mutex);
        forwards_.push_back({op, mode, data, context, current.ctx});
        monitor_.changed.notifyAll();
    }
    bool waitFor(std::size_t n) const {
        Lock sync(monitor_.mutex);
        return CorvaneTest::waitUntil(monitor_, sync, [&] { return forwards_.size() >= n; });
    }
    // Until a forward of operation `op` has arrived.
    bool waitForOperation(const std::string& op) const {
        Lock sync(monitor_.mutex);
        return CorvaneTest::waitUntil(monitor_, sync, [&] {
            return std::any_of(forwards_.begin(), forwards_.end(), [&](const Forward& f) { return f.op == op; });
        });
    }
    std::vector<Forward> forwards() const {
        Lock sync(monitor_.mutex);
        return forwards_;
    }

private:
    using Lock = ZulUtil::Mutex::Lock;
    mutable CorvaneTest::Monitor monitor_;
    std::vector<Forward> forwards_;
};
using RecordingLinkPtr = ZulUtil::Handle<RecordingLink>;

EventPtr makeEvent(const std::string& op, std::int32_t cost = 0, bool forwarded = false,
                   Zul::OperationMode mode = Zul::OperationMode::Normal, Zul::Context ctx = {},
                   Zul::ByteSeq data = {}) {
    return Event::create(forwarded, cost, op, mode, data, std::move(ctx));
}

class SubscriberKindsTest : public ::testing::Test {
protected:
    SubscriberKindsTest()
        : logger_(new CorvaneTest::CapturingLogger),
          server_(CorvaneTest::makeCommunicator({}, new CorvaneTest::CapturingLogger)),
          communicator_(CorvaneTest::makeCommunicator({{"S.Trace.Subscriber", "1"},
                                                       {"S.Trace.Flush", "1"},
                                                       {"S.Flush.Timeout", "100"},
                                                       {"S.Link.RetryInterval", "100"}},
                                                      logger_)) {
        adapter_ = server_->createObjectAdapterWithEndpoints("Subscribers", "tcp://127.0.0.1:0, udp://127.0.0.1:0");
        adapter_->activate();
        traceLevels_ = new TraceLevels("S", communicator_->getProperties(), logger_);
        flusher_ = new Flusher(communicator_.get(), traceLevels_, "S");
        factory_ = new SubscriberFactory(communicator_.get(), traceLevels_, flusher_, "S");
    }
    ~SubscriberKindsTest() override {
        factory_->stop();
        factory_ = nullptr;
        flusher_->stop();
    }

    // The servant's proxy as the service sees it (made in its communicator).
    Zul::ObjectPrx serve(const Zul::ObjectPtr& servant, const std::string& name) {
        Zul::ObjectPrx prx = adapter_->add(servant, Zul::Identity{name, "sub"});
        return communicator_->stringToProxy(server_->proxyToString(prx));
    }
    // A proxy to a loopback TCP port that refuses connections until
    // reopen(): the port stays bound meanwhile, so that no other test
    // running in parallel can listen on it or connect from it.
    Zul::ObjectPrx deadProxy(const std::string& name) {
        closedPorts_.push_back(std::make_unique<CorvaneTestSupport::ClosedPort>());
        return communicator_->stringToProxy("sub/" + name +
                                            " @ tcp://127.0.0.1:" + std::to_string(closedPorts_.back()->port()));
    }
    // Lets go of the port of `dead`, for a receiver to listen on it; returns
    // its endpoints.
    std::string reopen(const Zul::ObjectPrx& dead) {
        const std::string text = dead->zul_getCommunicator()->proxyToString(dead);
        const int port = std::stoi(text.substr(text.rfind(':') + 1));
        closedPorts_.erase(std::remove_if(closedPorts_.begin(), closedPorts_.end(),
                                          [&](const auto& closed) { return closed->port() == port; }),
                           closedPorts_.end());
        return text.substr(text.find('@') + 1);
    }

    // The downstream of `dead` is back: a link object with its identity
    // at its endpoints, until the test's end.
    RecordingLinkPtr revive(const Zul::ObjectPrx& dead) {
        revived_ = std::make_unique<CorvaneTest::CommunicatorGuard>(
            CorvaneTest::makeCommunicator({}, new CorvaneTest::CapturingLogger));
        const std::string endpoints = reopen(dead);
        auto adapter = (*revived_)->createObjectAdapterWithEndpoints("Back", endpoints);
        RecordingLinkPtr link = new RecordingLink;
        adapter->add(link, dead->zul_getIdentity());
        adapter->activate();
        return link;
    }

    CorvaneTest::CapturingLoggerPtr logger_;
    CorvaneTest::CommunicatorGuard server_;
    CorvaneTest::CommunicatorGuard communicator_;
    Zul::ObjectAdapterPtr adapter_;
    TraceLevelsPtr traceLevels_;
    FlusherPtr flusher_;
    SubscriberFactoryPtr factory_;
    std::unique_ptr<CorvaneTest::CommunicatorGuard> revived_;
    std::vector<std::unique_ptr<CorvaneTestSupport::ClosedPort>> closedPorts_;
};

}  // namespace

TEST_F(SubscriberKindsTest, OnewayDeliveryInvokesWithModeTwoTheOperationDataAndContextOfTheEvent) {
    CountingServantPtr servant = new CountingServant;
    SubscriberPtr s = factory_->createSubscriber({}, serve(servant, "a"));
    Zul::Context ctx{{"cost", "5"}, {"k", "v"}};
    s->publish(makeEvent("tick", 5, false, Zul::OperationMode::Normal, ctx, {1, 2, 3}));
    ASSERT_TRUE(servant->waitFor(1));
    auto r = servant->received()[0];
    EXPECT_EQ(r.op, "tick");
    EXPECT_EQ(r.mode, Zul::OperationMode::Idempotent);
    EXPECT_EQ(r.data, Zul::ByteSeq({1, 2, 3}));
    EXPECT_EQ(r.ctx, ctx);
    EXPECT_FALSE(s->inactive());
}

TEST_F(SubscriberKindsTest, ReliabilityChoosesTheKindAndAnUnknownValueIsTracedAndFallsBackToOneway) {
    struct Case {
        QoS qos;
        bool batch;
        std::string trace;
    };
    const std::vector<Case> cases = {
        {{}, false, ""},
        {{{"reliability", "oneway"}}, false, ""},
        {{{"reliability", "batch"}, {"other", "x"}}, true, ""},
        {{{"reliability", "Batch"}}, false, "Batch mode not understood."},
        {{{"reliability", "twoway"}}, false, "twoway mode not understood."},
    };
    CountingServantPtr servant = new CountingServant;
    Zul::ObjectPrx prx = serve(servant, "r");
    TraceLevelsPtr silent = new TraceLevels("Quiet", communicator_->getProperties(), logger_);
    SubscriberFactoryPtr silentFactory = new SubscriberFactory(communicator_.get(), silent, flusher_, "Quiet");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        logger_->clear();
        SubscriberPtr s = factory_->createSubscriber(c.qos, prx);
        EXPECT_EQ(dynamic_cast<BatchObjectSubscriber*>(s.get()) != nullptr, c.batch);
        EXPECT_NE(dynamic_cast<ObjectSubscriber*>(s.get()), nullptr);
        EXPECT_FALSE(s->persistent());
        auto traces = logger_->traces("Subscriber");
        EXPECT_EQ(traces, c.trace.empty() ? std::vector<std::string>() : std::vector<std::string>({c.trace}));
        // At level 0 the same choice is made without a line.
        logger_->clear();
        SubscriberPtr quiet = silentFactory->createSubscriber(c.qos, prx);
        EXPECT_EQ(dynamic_cast<BatchObjectSubscriber*>(quiet.get()) != nullptr, c.batch);
        EXPECT_EQ(logger_->traceCount(), 0u);
    }
}

TEST_F(SubscriberKindsTest, DeliveryFormsKeepDatagramProxiesDatagramAndShareOneProxyPerForm) {
    CountingServantPtr servant = new CountingServant;
    Zul::ObjectPrx tcp = serve(servant, "d");
    Zul::ObjectPrx udp = tcp->zul_datagram();

    SubscriberPtr plain = factory_->createSubscriber({}, udp);
    EXPECT_EQ(factory_->useCount(udp), 1);
    SubscriberPtr batched = factory_->createSubscriber({{"reliability", "batch"}}, udp);
    EXPECT_EQ(factory_->useCount(udp->zul_batchDatagram()), 1);
    SubscriberPtr oneway1 = factory_->createSubscriber({}, tcp);
    SubscriberPtr oneway2 = factory_->createSubscriber({{"reliability", "oneway"}}, tcp);
    EXPECT_EQ(factory_->useCount(tcp->zul_oneway()), 2);

    plain->publish(makeEvent("over-udp"));
    ASSERT_TRUE(servant->waitFor(1));
    EXPECT_EQ(servant->received()[0].op, "over-udp");

    oneway1 = nullptr;
    EXPECT_EQ(factory_->useCount(tcp->zul_oneway()), 1);
    oneway2 = nullptr;
    EXPECT_EQ(factory_->useCount(tcp->zul_oneway()), 0);
    EXPECT_TRUE(logger_->warnings().empty());

    // A batch-datagram proxy is reached in a TCP form, which is said at
    // once; without a TCP endpoint nothing would ever arrive.
    SubscriberPtr both = factory_->createSubscriber({}, tcp->zul_batchDatagram());
    EXPECT_EQ(factory_->useCount(tcp->zul_oneway()), 1);
    SubscriberPtr udpOnly = factory_->createSubscriber(
        {{"reliability", "batch"}}, communicator_->stringToProxy("udp-only @ udp://127.0.0.1:1")->zul_batchDatagram());
    EXPECT_EQ(logger_->warnings(),
              (std::vector<std::string>{
                  "subscriber sub/d: a batch-datagram proxy is delivered to in its oneway form, over TCP; "
                  "subscribe its datagram form for datagrams",
                  "subscriber udp-only: a batch-datagram proxy is delivered to in its batch oneway form, "
                  "over TCP; subscribe its datagram form for datagrams. It has no TCP endpoint, so it "
                  "will receive nothing"}));
}

TEST_F(SubscriberKindsTest, AnEventTooLargeForOneDatagramIsSkippedAndTheDatagramSubscriberStays) {
    CountingServantPtr servant = new CountingServant;
    SubscriberPtr s = factory_->createSubscriber({}, serve(servant, "big")->zul_datagram());
    // Within the message size limit, beyond what one datagram holds.
    for (int i = 0; i < 3; ++i) {
        s->publish(makeEvent("huge", 0, false, Zul::OperationMode::Normal, {}, Zul::ByteSeq(70000, 7)));
    }
    EXPECT_FALSE(s->inactive());
    s->publish(makeEvent("small"));
    ASSERT_TRUE(servant->waitFor(1));
    EXPECT_EQ(servant->received()[0].op, "small");
    // One warning for the run of skipped events, not one per event.
    std::size_t skipped = 0;
    for (const auto& w : logger_->warnings()) skipped += w.find("not fit in one datagram") != std::string::npos;
    EXPECT_EQ(skipped, 1u);
}

TEST_F(SubscriberKindsTest, ARefusedConnectionFailsItsSubscriberAtOnceAndANewSubscriptionGetsAFreshProxy) {
    Zul::ObjectPrx dead = deadProxy("gone");
    SubscriberPtr first = factory_->createSubscriber({}, dead);
    SubscriberPtr second = factory_->createSubscriber({}, dead);
    EXPECT_EQ(factory_->useCount(dead->zul_oneway()), 2);

    // The events go into the connection while it is being made; its
    // refusal fails the subscriber without a further event, and they count
    // as dropped, not delivered.
    constexpr int kEvents = 5;
    for (int i = 0; i < kEvents; ++i) first->publish(makeEvent("e"));
    // A later event that meets the closed connection fails the subscriber
    // before the connection tells what it never wrote: the counts are
    // final once every event is counted as dropped.
    EXPECT_TRUE(CorvaneTest::eventually([&] { return first->error() && first->stats().droppedCount() == kEvents; }));
    ASSERT_TRUE(first->error());
    EXPECT_EQ(first->stats().deliveredCount(), 0);
    EXPECT_EQ(first->stats().droppedCount(), kEvents);
    auto traces = logger_->traces("Subscriber");
    ASSERT_EQ(traces.size(), 1u);
    // ("publish failed" when a later event met the refused connection first.)
    const std::string port = communicator_->proxyToString(dead).substr(communicator_->proxyToString(dead).rfind(':'));
    EXPECT_EQ(traces[0].rfind("sub/gone: ", 0), 0u) << traces[0];
    EXPECT_NE(traces[0].find("connecting to tcp://127.0.0.1" + port), std::string::npos) << traces[0];
    std::int64_t time = 0;
    EXPECT_NE(first->stats().lastFailure(time).find("127.0.0.1" + port), std::string::npos)
        << first->stats().lastFailure(time);

    // The other user of the proxy gets the kept failure on its next event.
    second->publish(makeEvent("e"));
    EXPECT_TRUE(second->error());
    EXPECT_EQ(second->stats().droppedCount(), 1);

    // A subscription made while the failed ones are not yet reaped gets a
    // proxy of its own: with the receiver back on that port, it delivers.
    CorvaneTest::CommunicatorGuard revived(CorvaneTest::makeCommunicator({}, logger_));
    auto adapter = revived->createObjectAdapterWithEndpoints("Back", reopen(dead));
    CountingServantPtr servant = new CountingServant;
    adapter->add(servant, Zul::Identity{"gone", "sub"});
    adapter->activate();
    SubscriberPtr fresh = factory_->createSubscriber({}, dead);
    EXPECT_EQ(factory_->useCount(dead->zul_oneway()), 1);
    fresh->publish(makeEvent("again"));
    EXPECT_FALSE(fresh->error());
    ASSERT_TRUE(servant->waitFor(1));

    first = second = nullptr;
    EXPECT_EQ(factory_->useCount(dead->zul_oneway()), 1);
    fresh = nullptr;
    EXPECT_EQ(factory_->useCount(dead->zul_oneway()), 0);
}

TEST_F(SubscriberKindsTest, ABatchedSubscriberIsFlushedWhileRegisteredAndUnregistersWhenItEnds) {
    CountingServantPtr servant = new CountingServant;
    Zul::ObjectPrx prx = serve(servant, "b");
    SubscriberPtr onA = factory_->createSubscriber({{"reliability", "batch"}}, prx);
    SubscriberPtr onB = factory_->createSubscriber({{"reliability", "batch"}}, prx);
    onA->activate();
    onB->activate();
    ASSERT_TRUE(logger_->waitForTraces("Flush", 1, [](const std::string& m) { return m == "2 object(s)"; }));

    onA->publish(makeEvent("batched"));
    ASSERT_TRUE(servant->waitFor(1));  // sent by a flush pass

    // The same receiver subscribed, batched, on two topics: ending one
    // subscription leaves the other registered.
    onA->unsubscribe();
    ASSERT_TRUE(logger_->waitForTraces("Flush", 1, [](const std::string& m) { return m == "1 object(s)"; }));
    onB->publish(makeEvent("still"));
    ASSERT_TRUE(servant->waitFor(2));

    onB->replace();
    ASSERT_TRUE(logger_->waitForTraces("Flush", 1, [](const std::string& m) { return m == "0 object(s)"; }));
    auto traces = logger_->traces("Subscriber");
    EXPECT_NE(std::find(traces.begin(), traces.end(), "Unsubscribe sub/b"), traces.end());
    EXPECT_NE(std::find(traces.begin(), traces.end(), "Replace sub/b"), traces.end());
}

TEST_F(SubscriberKindsTest, ALinkForwardsByItsCostOnlyEventsPublishedOnItsOwnTopicAndAtOnce) {
    struct Case {
        std::int32_t linkCost;
        std::vector<std::int32_t> costs;
        std::vector<std::string> forwarded;
    };
    const std::vector<Case> cases = {
        {5, {5, -3, 6}, {"5", "-3"}},
        {0, {1000, 1}, {"1000", "1"}},
        {-2, {7}, {"7"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkCost);
        RecordingLinkPtr link = new RecordingLink;
        auto linkPrx = CorvaneInternal::TopicLinkPrx::uncheckedCast(serve(link, "link" + std::to_string(n++)));
        SubscriberPtr s = factory_->createLinkSubscriber(linkPrx, c.linkCost);
        EXPECT_TRUE(s->persistent());
        for (std::int32_t cost : c.costs) {
            s->publish(makeEvent("op", cost, false, Zul::OperationMode::Nonmutating, {{"cost", std::to_string(cost)}}));
            // A forwarded event is never forwarded again.
            s->publish(makeEvent("op", cost, true));
        }
        // Forwarded by every link, after anything forwarded wrongly above.
        s->publish(makeEvent("last", 0, false, Zul::OperationMode::Nonmutating, {{"cost", "0"}}));
        // Nothing is registered with the flusher: the link's proxy sends
        // its own batches.
        ASSERT_TRUE(link->waitFor(c.forwarded.size() + 1));
        auto forwards = link->forwards();
        ASSERT_EQ(forwards.back().op, "last");
        forwards.pop_back();
        std::vector<std::string> got;
        for (const auto& f : forwards) {
            got.push_back(f.context.at("cost"));
            EXPECT_EQ(f.mode, Zul::OperationMode::Nonmutating);  // the event's own mode
            EXPECT_TRUE(f.requestContext.empty());               // context is an argument
        }
        EXPECT_EQ(got, c.forwarded);
    }
    EXPECT_TRUE(logger_->traces("Flush").empty());
}

TEST_F(SubscriberKindsTest, LinksToTheSameDownstreamTopicShareOneProxy) {
    RecordingLinkPtr link = new RecordingLink;
    auto linkPrx = CorvaneInternal::TopicLinkPrx::uncheckedCast(serve(link, "shared"));
    SubscriberPtr a = factory_->createLinkSubscriber(linkPrx, 0);
    SubscriberPtr b = factory_->createLinkSubscriber(linkPrx, 3);
    EXPECT_EQ(factory_->useCount(linkPrx->zul_batchOneway()), 2);
    a->publish(makeEvent("from-a"));
    b->publish(makeEvent("from-b"));
    ASSERT_TRUE(link->waitFor(2));
}

TEST_F(SubscriberKindsTest, ALinkFailsOnlyWhenTheDownstreamObjectIsGoneAndRecoversFromOtherFailures) {
    auto contains = [](const std::string& text) {
        return [text](const std::string& line) { return line.find(text) != std::string::npos; };
    };

    // The link object is gone (its topic was destroyed): the check after
    // the delivery finds out, and the link goes to Error, from Active and
    // from Replaced alike, traced once and logged as a warning.
    for (bool replacedFirst : {false, true}) {
        std::string name = replacedFirst ? "gone-replaced" : "gone";
        auto linkPrx = CorvaneInternal::TopicLinkPrx::uncheckedCast(serve(new RecordingLink, name));
        adapter_->remove(Zul::Identity{name, "sub"});
        SubscriberPtr s = factory_->createLinkSubscriber(linkPrx, 0);
        if (replacedFirst) s->replace();
        logger_->clear();
        s->publish(makeEvent("e"));
        EXPECT_TRUE(CorvaneTest::eventually([&] { return s->error(); })) << name;
        EXPECT_TRUE(logger_->waitForTraces("Subscriber", 1, contains("sub/" + name + ": link topic publish failed: ")));
        EXPECT_TRUE(logger_->waitForWarnings(1, contains("the downstream topic no longer exists")));
    }

    // The downstream instance is down: one outage, logged once however
    // many events it holds; the link stays, and once the instance is back
    // the held events arrive in order, the outage ends with their count,
    // and the link delivers on.
    Zul::ObjectPrx dead = deadProxy("later");
    SubscriberPtr s = factory_->createLinkSubscriber(CorvaneInternal::TopicLinkPrx::uncheckedCast(dead), 0);
    logger_->clear();
    s->publish(makeEvent("first1"));
    ASSERT_TRUE(logger_->waitForWarnings(1, contains("sub/later: link topic publish failed")));
    s->publish(makeEvent("held2"));
    s->publish(makeEvent("held3"));
    EXPECT_FALSE(s->inactive());

    RecordingLinkPtr link = revive(dead);
    ASSERT_TRUE(logger_->waitForWarnings(1, contains("the downstream topic answers again after")));
    const auto warnings = logger_->warnings();
    std::size_t outages = 0;
    for (const auto& w : warnings) outages += contains("link topic publish failed")(w);
    EXPECT_EQ(outages, 1u);
    // The first event went into the connection being made, which the
    // refusal closed before it wrote anything (or the refusal came first):
    // held either way, and none counted as perhaps not arrived.
    EXPECT_TRUE(contains("3 events held during the outage: 3 delivered, 0 lost")(warnings.back())) << warnings.back();
    EXPECT_FALSE(contains("may not have arrived")(warnings.back())) << warnings.back();

    s->publish(makeEvent("arrives"));
    ASSERT_TRUE(link->waitForOperation("arrives"));
    std::vector<std::string> ops;
    for (const auto& f : link->forwards()) ops.push_back(f.op);
    EXPECT_EQ(ops, (std::vector<std::string>{"first1", "held2", "held3", "arrives"}));
    EXPECT_FALSE(s->inactive());
}

TEST_F(SubscriberKindsTest, ForwardsTheConnectionNeverWroteAreHeldAgainInOrderWithinTheHoldsBounds) {
    // The downstream port takes connections and never answers: the link's
    // connection is never validated, so every forward waits in it until
    // the connect timeout closes it with all of them unwritten. Then the
    // port goes and the downstream comes back there.
    constexpr int kUnwritten = 50;
    constexpr int kLater = 5;
    struct Case {
        const char* holdMax;
        const char* endLine;
        int arrive;  // of the unwritten forwards, the first ones
    };
    const Case cases[] = {
        {"1000", "55 events held during the outage: 55 delivered, 0 lost", kUnwritten},
        // The hold keeps the oldest 20; the rest, and the later events
        // (held before the connection tells what it never wrote, or found
        // the hold full after), are lost and counted.
        {"20", "55 events held during the outage: 20 delivered, 35 lost (T.Link.HoldMax", 20},
    };
    auto contains = [](const std::string& text) {
        return [text](const std::string& line) { return line.find(text) != std::string::npos; };
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("hold of ") + c.holdMax);
        CorvaneTest::CommunicatorGuard service(CorvaneTest::makeCommunicator(
            {{"T.Link.HoldMax", c.holdMax}, {"T.Link.RetryInterval", "100"}, {"Zul.Connection.ConnectTimeout", "300"}},
            logger_));
        TraceLevelsPtr traceLevels = new TraceLevels("T", service->getProperties(), logger_);
        FlusherPtr flusher = new Flusher(service.get(), traceLevels, "T");
        SubscriberFactoryPtr factory = new SubscriberFactory(service.get(), traceLevels, flusher, "T");
        auto silent =
            std::make_unique<CorvaneTestSupport::ListeningPort>(CorvaneTestSupport::ListeningPort::Answer::Never);
        const std::string name = std::string("unwritten-") + c.holdMax;
        Zul::ObjectPrx dead =
            service->stringToProxy("sub/" + name + " @ tcp://127.0.0.1:" + std::to_string(silent->port()));
        SubscriberPtr s = factory->createLinkSubscriber(CorvaneInternal::TopicLinkPrx::uncheckedCast(dead), 0);
        logger_->clear();
        for (int i = 0; i < kUnwritten; ++i) s->publish(makeEvent("u" + std::to_string(i)));
        ASSERT_TRUE(logger_->waitForWarnings(1, contains("sub/" + name + ": link topic publish failed")));
        // The outage may begin before the connection has told what it never
        // wrote (a check's failure, or the notice's own start line comes
        // first): the later forwards come once the unwritten ones are back
        // in the hold, so that they find it full. (Held before, they give
        // way to the older ones all the same: see DeliveryQueueTest.)
        SubscriberMetrics heldAgain;
        ASSERT_TRUE(CorvaneTest::eventually([&] {
            s->describe(heldAgain);
            return heldAgain.queuedEvents == c.arrive;
        })) << heldAgain.queuedEvents
            << " held";
        for (int i = 0; i < kLater; ++i) s->publish(makeEvent("l" + std::to_string(i)));

        silent.reset();
        RecordingLinkPtr link = revive(dead);
        ASSERT_TRUE(logger_->waitForWarnings(1, contains("the downstream topic answers again after")));
        const std::string end = logger_->warnings().back();
        EXPECT_TRUE(contains(c.endLine)(end)) << end;
        EXPECT_FALSE(contains("may not have arrived")(end)) << end;
        // The end line comes as the last held forward is handed over; the
        // hold is empty once that run of deliveries is over.
        SubscriberMetrics queued;
        EXPECT_TRUE(CorvaneTest::eventually([&] {
            s->describe(queued);
            return queued.queuedEvents == 0;
        }));
        s->publish(makeEvent("arrives"));
        ASSERT_TRUE(link->waitForOperation("arrives"));
        std::vector<std::string> expected;
        for (int i = 0; i < c.arrive; ++i) expected.push_back("u" + std::to_string(i));
        if (c.arrive == kUnwritten) {
            for (int i = 0; i < kLater; ++i) expected.push_back("l" + std::to_string(i));
        }
        expected.push_back("arrives");
        std::vector<std::string> ops;
        for (const auto& f : link->forwards()) ops.push_back(f.op);
        EXPECT_EQ(ops, expected);
        s = nullptr;
        factory->stop();
        flusher->stop();
        revived_.reset();
    }
}

TEST_F(SubscriberKindsTest, AHeldEventOlderThanTheHoldTimeIsLostAndCountedInsteadOfDelivered) {
    CorvaneTest::CommunicatorGuard aging(
        CorvaneTest::makeCommunicator({{"T.Link.HoldTime", "20"}, {"T.Link.RetryInterval", "100"}}, logger_));
    TraceLevelsPtr traceLevels = new TraceLevels("T", aging->getProperties(), logger_);
    FlusherPtr flusher = new Flusher(aging.get(), traceLevels, "T");
    SubscriberFactoryPtr factory = new SubscriberFactory(aging.get(), traceLevels, flusher, "T");
    Zul::ObjectPrx dead = aging->stringToProxy(communicator_->proxyToString(deadProxy("aging")));
    SubscriberPtr s = factory->createLinkSubscriber(CorvaneInternal::TopicLinkPrx::uncheckedCast(dead), 0);
    auto contains = [](const std::string& text) {
        return [text](const std::string& line) { return line.find(text) != std::string::npos; };
    };
    logger_->clear();
    s->publish(makeEvent("first"));
    ASSERT_TRUE(logger_->waitForWarnings(1, contains("sub/aging: link topic publish failed")));
    EventPtr old = makeEvent("old");
    s->publish(old);
    // Held until it is past the hold time; then the downstream comes back.
    EXPECT_TRUE(CorvaneTest::eventually([&] { return eventClockMs() - old->madeMs > 40; }));
    // The held "first" is as old.
    RecordingLinkPtr link = revive(dead);
    ASSERT_TRUE(logger_->waitForWarnings(1, contains("the downstream topic answers again after")));
    EXPECT_TRUE(
        contains("2 events held during the outage: 0 delivered, 2 lost (T.Link.HoldMax, "
                 "T.Link.HoldSizeMax, T.Link.HoldTime)")(logger_->warnings().back()))
        << logger_->warnings().back();
    s->publish(makeEvent("fresh"));
    ASSERT_TRUE(link->waitFor(1));
    EXPECT_EQ(link->forwards()[0].op, "fresh");
    s = nullptr;
    factory->stop();
    flusher->stop();
}

TEST_F(SubscriberKindsTest, AHeldLinkGivesUpItsOldestEventsToTheServiceMemoryBoundAndCountsThem) {
    // A service of its own with 64 KiB for all undelivered events.
    CorvaneTest::CommunicatorGuard small(
        CorvaneTest::makeCommunicator({{"T.Delivery.MemoryMax", "64"}, {"T.Link.RetryInterval", "100"}}, logger_));
    TraceLevelsPtr traceLevels = new TraceLevels("T", small->getProperties(), logger_);
    FlusherPtr flusher = new Flusher(small.get(), traceLevels, "T");
    SubscriberFactoryPtr factory = new SubscriberFactory(small.get(), traceLevels, flusher, "T");
    auto dead = small->stringToProxy(communicator_->proxyToString(deadProxy("held")));
    SubscriberPtr s = factory->createLinkSubscriber(CorvaneInternal::TopicLinkPrx::uncheckedCast(dead), 0);
    auto contains = [](const std::string& text) {
        return [text](const std::string& line) { return line.find(text) != std::string::npos; };
    };
    s->publish(makeEvent("first"));
    ASSERT_TRUE(logger_->waitForWarnings(1, contains("sub/held: link topic publish failed")));

    // 200 events of 1 KiB for a bound of 64 KiB: the hold gives up its
    // oldest events, the link stays, and every event is either held or
    // counted as lost.
    constexpr std::int64_t kEvents = 200;
    for (std::int64_t i = 0; i < kEvents; ++i) {
        s->publish(makeEvent("e", 0, false, Zul::OperationMode::Normal, {}, Zul::ByteSeq(1024, 7)));
    }
    EXPECT_FALSE(s->inactive());
    const auto warnings = logger_->warnings();
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), contains("the hold of link sub/held holds the most")));
    auto* link = dynamic_cast<LinkSubscriber*>(s.get());
    ASSERT_NE(link, nullptr);
    LinkMetrics metrics;
    SubscriberMetrics queued;
    // "first" with them, once the connection has told the link that it
    // never wrote it (perhaps just after the outage began).
    EXPECT_TRUE(CorvaneTest::eventually([&] {
        link->describeLink(metrics);
        link->describe(queued);
        return metrics.lost + queued.queuedEvents == kEvents + 1;
    })) << metrics.lost
        << " lost, " << queued.queuedEvents << " held";
    EXPECT_GT(metrics.lost, 0);
    EXPECT_LE(queued.queuedBytes, 64 * 1024);
    s = nullptr;
    factory->stop();
    flusher->stop();
}
