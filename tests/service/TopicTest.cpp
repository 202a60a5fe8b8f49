// Topics and the topic manager in one process: the service runs on
// loopback adapters with its store in a temporary folder, and a client
// communicator (with the subscriber objects) talks to it over TCP.

#include <Corvane/Corvane.h>
#include <Zul/LocalException.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

#include "ServiceI.h"
#include "ServiceTestSupport.h"

using namespace Corvane;
using CorvaneTest::CountingServant;
using CorvaneTest::CountingServantPtr;

namespace {

class TopicTest : public ::testing::Test {
protected:
    TopicTest() : logger_(new CorvaneTest::CapturingLogger) {
        client_ = CorvaneTest::makeCommunicator({}, new CorvaneTest::CapturingLogger);
        subscriberAdapter_ = client_->createObjectAdapterWithEndpoints("Subscribers", "tcp://127.0.0.1:0");
        subscriberAdapter_->activate();
    }
    // The service goes first, while the subscribers it delivers to still exist. A test that has
    // already stopped it loses nothing, since stopService skips null handles.
    ~TopicTest() override {
        stopService();
        client_->destroy();
    }

    // Starts the service "S" on the fixture's ports (the same ones after a
    // restart) with its store in the fixture's folder.
    void startService(const std::map<std::string, std::string>& extra = {}) {
        for (int attempt = 0;; ++attempt) {
            bool freshPorts = managerPort_.empty();
            if (freshPorts) {
                managerPort_ = freePort();
                publishPort_ = freePort();
            }
            std::map<std::string, std::string> properties = {
                {"Durolith.Home", home_.path()},
                {"S.TopicManager.Endpoints", "tcp://127.0.0.1:" + managerPort_},
                {"S.Publish.Endpoints", "tcp://127.0.0.1:" + publishPort_},
                {"S.Trace.TopicManager", "1"},
                {"S.Trace.Topic", "1"},
                {"S.Flush.Timeout", "100"},
            };
            for (const auto& [k, v] : extra) properties[k] = v;
            serviceCommunicator_ = CorvaneTest::makeCommunicator(properties, logger_);
            service_ = new ServiceI;
            try {
                service_->start("S", serviceCommunicator_, {});
                return;
            } catch (const Zul::InitializationException&) {
                // A port was taken meanwhile (fresh ones), or is still being
                // released by the previous run (the same ones): try again.
                stopService();
                if (attempt >= 50) throw;
                if (freshPorts) {
                    managerPort_.clear();
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        }
    }
    void stopService() {
        if (service_) {
            try {
                service_->stop();
            } catch (const ZulUtil::Exception&) {
                // A start that failed leaves no manager to stop.
            }
            service_ = nullptr;
        }
        if (serviceCommunicator_) {
            serviceCommunicator_->destroy();
            serviceCommunicator_ = nullptr;
        }
    }
    // A loopback TCP port that was free a moment ago, taken below the
    // system's range for outgoing connections so that no client socket
    // takes it meanwhile.
    std::string freePort() {
        static std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string port = std::to_string(std::uniform_int_distribution<int>(20000, 31999)(random));
            try {
                auto adapter = client_->createObjectAdapterWithEndpoints("Probe" + std::to_string(probes_++),
                                                                         "tcp://127.0.0.1:" + port);
                adapter->deactivate();
                adapter->waitForDeactivate();
                return port;
            } catch (const Zul::LocalException&) {
            }
        }
        throw std::runtime_error("no free loopback port found");
    }

    // Built from managerPort_ on each call, so startService must have run before. After a restart
    // the same address reaches the new service.
    TopicManagerPrx manager() {
        return TopicManagerPrx::uncheckedCast(
            client_->stringToProxy("S/TopicManager @ tcp://127.0.0.1:" + managerPort_));
    }

    // The servant gets the identity sub/<name>, which is the form that the expected trace lines
    // show.
    Zul::ObjectPrx subscriber(const CountingServantPtr& servant, const std::string& name) {
        return subscriberAdapter_->add(servant, Zul::Identity{name, "sub"});
    }
    // The operation name serves as the event's label, the payload is the single byte 7, and a cost
    // travels as the "cost" entry of the context.
    static void publish(const TopicPrx& topic, const std::string& op, const Zul::Context& ctx = {}) {
        Zul::ByteSeq out;
        topic->getPublisher()->zul_invoke(op, Zul::OperationMode::Normal, {7}, out, ctx);
    }
    std::vector<std::string> topicTraces() { return logger_->traces("Topic"); }
    // Compares whole lines, so the expected text must match exactly and not just in part.
    bool hasTrace(const std::string& category, const std::string& line) {
        auto t = logger_->traces(category);
        return std::find(t.begin(), t.end(), line) != t.end();
    }

    CorvaneTest::TempDir home_;
    CorvaneTest::CapturingLoggerPtr logger_;
    Zul::CommunicatorPtr client_;
    Zul::ObjectAdapterPtr subscriberAdapter_;
    Zul::CommunicatorPtr serviceCommunicator_;
    ZulUtil::Handle<ServiceI> service_;
    // Empty until the first start has drawn the ports, and emptied again when a freshly drawn pair
    // fails.
    std::string managerPort_;
    std::string publishPort_;
    int probes_ = 0;
};

}  // namespace

// Subscribing one proxy twice must still give one delivery per event. The waits only prove a
// minimum, so the exact count is checked separately once another subscriber has seen a later
// event.
TEST_F(TopicTest, SubscribersGetEveryEventOnceInOrderAndASecondSubscriptionReplacesTheFirst) {
    startService();
    TopicPrx topic = manager()->createTopic("T");
    CountingServantPtr servant = new CountingServant;
    Zul::ObjectPrx prx = subscriber(servant, "x");
    topic->subscribe({}, prx);
    topic->subscribe({}, prx);

    for (int i = 0; i < 5; ++i) publish(topic, "e" + std::to_string(i), {{"cost", "4"}, {"k", "v"}});
    ASSERT_TRUE(servant->waitFor(5));
    // Replaced, not doubled: a sentinel subscriber sees the next event
    // arrive, and the first one has no sixth.
    CountingServantPtr sentinel = new CountingServant;
    topic->subscribe({}, subscriber(sentinel, "sentinel"));
    publish(topic, "last");
    ASSERT_TRUE(sentinel->waitFor(1));
    ASSERT_TRUE(servant->waitFor(6));
    auto received = servant->received();
    EXPECT_EQ(received.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(received[i].op, "e" + std::to_string(i));
        EXPECT_EQ(received[i].data, Zul::ByteSeq({7}));
        EXPECT_EQ(received[i].ctx, (Zul::Context{{"cost", "4"}, {"k", "v"}}));
    }

    topic->unsubscribe(prx);
    publish(topic, "after");
    // The sentinel has now had "last" and "after", so the topic has handled the event that the
    // unsubscribed servant must not get.
    ASSERT_TRUE(sentinel->waitFor(2));
    EXPECT_EQ(servant->count(), 6u);
    EXPECT_TRUE(hasTrace("Topic", "Subscribe: sub/x"));
    EXPECT_TRUE(hasTrace("Topic", "Unsubscribe: sub/x"));
}

TEST_F(TopicTest, OnewayBurstsReachSubscribersOnEveryReactorOnceAndInOrder) {
    // Eight subscribers, each with a connection of its own, spread over
    // four reactors; a oneway publisher's bursts make reads of many events,
    // whose deliveries are handed to those reactors (always, at the
    // default, never) and must arrive whole and in order all the same.
    constexpr int kEvents = 3000;
    constexpr int kSubscribers = 8;
    // With a small S.Delivery.FanOutRead the publisher's reads are a few
    // KiB each: many more of them, each handed over in turn.
    for (const auto& [handOver, fanOutRead] :
         std::vector<std::pair<std::string, std::string>>{{"1", "8192"}, {"32", "8192"}, {"32", "32"}, {"0", "8192"}}) {
        SCOPED_TRACE("S.Delivery.HandOver=" + handOver + ", S.Delivery.FanOutRead=" + fanOutRead);
        startService({{"Zul.ThreadPool.IO.Size", "4"},
                      {"S.Delivery.HandOver", handOver},
                      {"S.Delivery.FanOutRead", fanOutRead}});
        TopicPrx topic = manager()->createTopic("T" + handOver + "-" + fanOutRead);
        std::vector<CountingServantPtr> servants;
        std::vector<Zul::ObjectAdapterPtr> adapters;
        for (int i = 0; i < kSubscribers; ++i) {
            servants.push_back(new CountingServant);
            adapters.push_back(client_->createObjectAdapterWithEndpoints(
                "Own" + handOver + "-" + fanOutRead + "-" + std::to_string(i), "tcp://127.0.0.1:0"));
            adapters.back()->activate();
            topic->subscribe({}, adapters.back()->add(servants.back(), Zul::Identity{std::to_string(i), "own"}));
        }
        Zul::ObjectPrx publisher = topic->getPublisher()->zul_oneway();
        Zul::ByteSeq out;
        for (int i = 0; i < kEvents; ++i) {
            publisher->zul_invoke("e" + std::to_string(i), Zul::OperationMode::Normal, {7}, out);
        }
        for (int k = 0; k < kSubscribers; ++k) {
            SCOPED_TRACE("subscriber " + std::to_string(k));
            ASSERT_TRUE(servants[k]->waitFor(kEvents));
            const auto received = servants[k]->received();
            ASSERT_EQ(received.size(), static_cast<std::size_t>(kEvents));
            for (int i = 0; i < kEvents; ++i) ASSERT_EQ(received[i].op, "e" + std::to_string(i));
        }
        for (auto& adapter : adapters) {
            adapter->deactivate();
            adapter->waitForDeactivate();
        }
        stopService();
    }
}

TEST_F(TopicTest, ThePublisherAnswersTheMiddlewaresOwnOperationsAndPublishesNoneOfThem) {
    startService();
    TopicPrx topic = manager()->createTopic("T");
    CountingServantPtr servant = new CountingServant;
    topic->subscribe({}, subscriber(servant, "x"));
    Zul::ObjectPrx publisher = topic->getPublisher();
    publisher->zul_ping();
    EXPECT_TRUE(publisher->zul_isA("::Zul::Object"));
    EXPECT_FALSE(publisher->zul_isA("::Corvane::Topic"));
    EXPECT_EQ(publisher->zul_ids(), Zul::StringSeq{"::Zul::Object"});
    EXPECT_EQ(publisher->zul_id(), "::Zul::Object");
    EXPECT_FALSE(TopicPrx::checkedCast(publisher));
    publisher->zul_oneway()->zul_ping();  // a oneway ping, which nobody answers

    publish(topic, "sentinel");
    ASSERT_TRUE(servant->waitFor(1));
    const auto received = servant->received();
    ASSERT_EQ(received.size(), 1u) << received[0].op;
    EXPECT_EQ(received[0].op, "sentinel");
}

TEST_F(TopicTest, LinksForwardByCostOnceAndAreListedByNameUntilUnlinked) {
    startService();
    auto mgr = manager();
    TopicPrx a = mgr->createTopic("A");
    TopicPrx b = mgr->createTopic("B");
    TopicPrx c = mgr->createTopic("C");
    a->link(b, 5);
    a->link(c, 0);
    b->link(c, 0);  // B never passes on what A forwards to it

    auto info = a->getLinkInfoSeq();
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].name, "B");
    EXPECT_EQ(info[0].cost, 5);
    EXPECT_EQ(info[0].topic, b);
    EXPECT_EQ(info[1].name, "C");
    EXPECT_EQ(info[1].cost, 0);
    try {
        a->link(b, 1);
        FAIL() << "a second link to B was accepted";
    } catch (const LinkExists& ex) {
        EXPECT_EQ(ex.name, "B");
    }
    EXPECT_EQ(a->getLinkInfoSeq().size(), 2u);

    CountingServantPtr onB = new CountingServant;
    CountingServantPtr onC = new CountingServant;
    b->subscribe({}, subscriber(onB, "b"));
    c->subscribe({}, subscriber(onC, "c"));

    // No batched subscriber exists anywhere: forwards leave on their own.
    publish(a, "costly", {{"cost", "6"}});
    publish(a, "cheap", {{"cost", "5"}});
    ASSERT_TRUE(onC->waitFor(2));
    ASSERT_TRUE(onB->waitFor(1));
    // A sentinel event through C's own publisher shows nothing more came.
    publish(c, "sentinel");
    ASSERT_TRUE(onC->waitFor(3));
    auto atC = onC->received();
    EXPECT_EQ(atC[0].op, "costly");
    EXPECT_EQ(atC[1].op, "cheap");
    EXPECT_EQ(atC[2].op, "sentinel");
    EXPECT_EQ(atC.size(), 3u);
    auto atB = onB->received();
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atB[0].op, "cheap");
    EXPECT_EQ(atB[0].ctx, (Zul::Context{{"cost", "5"}}));

    a->unlink(b);
    info = a->getLinkInfoSeq();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].name, "C");
    EXPECT_THROW(a->unlink(b), NoSuchLink);
    EXPECT_TRUE(hasTrace("Topic", "A link B cost 5"));
    EXPECT_TRUE(hasTrace("Topic", "A unlink B"));
    EXPECT_TRUE(hasTrace("Topic", "A unlink B failed - not linked"));

    // A name is written bare, but cannot break or forge the line.
    TopicPrx forged = manager()->createTopic("F\nTopic: A unlink B");
    a->link(forged, 1);
    EXPECT_TRUE(hasTrace("Topic", "A link F\\nTopic: A unlink B cost 1"));
}

// One copy is delivered directly and one comes back through the link. The returning copy is marked
// as forwarded and is not forwarded again, so the loop ends there: two events make exactly four
// deliveries.
TEST_F(TopicTest, ATopicLinkedToItselfDeliversEachEventTwice) {
    startService();
    TopicPrx t = manager()->createTopic("Self");
    t->link(t, 0);
    CountingServantPtr servant = new CountingServant;
    t->subscribe({}, subscriber(servant, "s"));
    publish(t, "once");
    ASSERT_TRUE(servant->waitFor(2));
    publish(t, "twice");
    ASSERT_TRUE(servant->waitFor(4));
    EXPECT_EQ(servant->count(), 4u);
}

TEST_F(TopicTest, ADestroyedTopicRefusesItsLockedOperationsAndIsReapedAndCreatedAgain) {
    startService();
    auto mgr = manager();
    TopicPrx t = mgr->createTopic("T");
    Zul::ObjectPrx publisher = t->getPublisher();
    t->destroy();

    EXPECT_EQ(t->getName(), "T");
    EXPECT_EQ(t->getPublisher(), publisher);
    CountingServantPtr servant = new CountingServant;
    Zul::ObjectPrx x = subscriber(servant, "x");
    EXPECT_THROW(t->subscribe({}, x), Zul::ObjectNotExistException);
    EXPECT_THROW(t->unsubscribe(Zul::ObjectPrx()), Zul::ObjectNotExistException);
    EXPECT_THROW(t->getLinkInfoSeq(), Zul::ObjectNotExistException);
    EXPECT_THROW(t->destroy(), Zul::ObjectNotExistException);
    EXPECT_TRUE(hasTrace("Topic", "destroying T/publish"));
    EXPECT_TRUE(hasTrace("Topic", "destroying T/link"));

    EXPECT_THROW(mgr->retrieveTopic("T"), NoSuchTopic);
    EXPECT_TRUE(mgr->retrieveAllTopics().empty());
    EXPECT_THROW(t->getName(), Zul::ObjectNotExistException);  // reaped

    TopicPrx again = mgr->createTopic("T");
    again->subscribe({}, x);
    publish(again, "fresh");
    ASSERT_TRUE(servant->waitFor(1));
    EXPECT_THROW(mgr->createTopic("T"), TopicExists);

    // The reaping pass at the start of the second creation comes first.
    auto lines = logger_->traces("TopicManager");
    std::vector<std::string> relevant;
    for (const auto& l : lines) {
        if (l == "Reaping T" || l == "creating new topic \"T\"") relevant.push_back(l);
    }
    EXPECT_EQ(relevant,
              std::vector<std::string>({"creating new topic \"T\"", "Reaping T", "creating new topic \"T\""}));
}

TEST_F(TopicTest, TopicsAndLinksComeBackAfterARestartButPlainSubscriptionsDoNot) {
    startService();
    {
        auto mgr = manager();
        TopicPrx a = mgr->createTopic("A");
        TopicPrx b = mgr->createTopic("B");
        a->link(b, 3);
        TopicPrx gone = mgr->createTopic("Gone");
        gone->destroy();
        mgr->retrieveAllTopics();  // reaps "Gone" and erases its record
    }
    CountingServantPtr old = new CountingServant;
    manager()->retrieveTopic("A")->subscribe({}, subscriber(old, "old"));
    stopService();

    logger_->clear();
    startService();
    auto mgr = manager();
    auto all = mgr->retrieveAllTopics();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.begin()->first, "A");
    auto info = all["A"]->getLinkInfoSeq();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].name, "B");
    EXPECT_EQ(info[0].cost, 3);
    EXPECT_TRUE(hasTrace("TopicManager", "loading topic \"A\" from database"));
    EXPECT_TRUE(hasTrace("Topic", "A relink B"));

    // The link delivers without being made again; the old subscription
    // to A is not back.
    CountingServantPtr onB = new CountingServant;
    all["B"]->subscribe({}, subscriber(onB, "b"));
    CountingServantPtr onA = new CountingServant;
    all["A"]->subscribe({}, subscriber(onA, "a"));
    publish(all["A"], "after-restart", {{"cost", "2"}});
    ASSERT_TRUE(onB->waitFor(1));
    ASSERT_TRUE(onA->waitFor(1));
    EXPECT_EQ(old->count(), 0u);
}

TEST_F(TopicTest, TraceLinesFollowTheTopicLevel) {
    struct Case {
        const char* level;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"0", {}},
        {"1", {"Subscribe: sub/q", "Subscribe: sub/q", "unsubscribe with null subscriber.", "Unsubscribe: sub/q"}},
        {"2",
         {"Subscribe: sub/q QoS: [reliability,batch]", "Subscribe: sub/q QoS: ", "unsubscribe with null subscriber.",
          "Unsubscribe: sub/q"}},
    };
    CountingServantPtr servant = new CountingServant;
    Zul::ObjectPrx prx = subscriber(servant, "q");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        startService({{"S.Trace.Topic", c.level}, {"S.Trace.TopicManager", c.level}});
        TopicPrx t = manager()->createTopic(std::string("L") + c.level);
        logger_->clear();
        t->subscribe({{"reliability", "batch"}}, prx);
        t->subscribe({}, prx);
        t->unsubscribe(Zul::ObjectPrx());
        t->unsubscribe(prx);
        EXPECT_EQ(topicTraces(), c.lines);
        stopService();
    }
}

TEST_F(TopicTest, BadRequestsFailAndChangeNothing) {
    startService();
    auto mgr = manager();
    TopicPrx t = mgr->createTopic("T");
    EXPECT_ANY_THROW(t->subscribe({}, Zul::ObjectPrx()));
    EXPECT_ANY_THROW(t->link(TopicPrx(), 0));
    // A proxy of an object that is not a topic.
    CountingServantPtr servant = new CountingServant;
    // The unchecked cast accepts the proxy of any object, which leaves it to link to find out that
    // this one is no topic.
    auto notATopic = TopicPrx::uncheckedCast(subscriber(servant, "plain"));
    EXPECT_ANY_THROW(t->link(notATopic, 0));
    EXPECT_TRUE(t->getLinkInfoSeq().empty());
}

TEST_F(TopicTest, ALinkToADestroyedTopicFailsAndIsReapedFromTheStore) {
    startService({{"S.Trace.Subscriber", "1"}});
    auto mgr = manager();
    TopicPrx up = mgr->createTopic("Up");
    TopicPrx down = mgr->createTopic("Down");
    TopicPrx other = mgr->createTopic("Other");
    up->link(down, 0);
    up->link(other, 0);
    down->destroy();

    // The next event finds the link object gone; the link stays listed
    // until a later publish has swept its subscriber out ...
    publish(up, "first");
    ASSERT_TRUE(logger_->waitForTraces(
        "Subscriber", 1, [](const std::string& m) { return m.find("Down/link: link topic publish failed: ") == 0; }));
    publish(up, "second");
    // ... and the next locked operation reaps it.
    auto info = up->getLinkInfoSeq();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].name, "Other");
    EXPECT_TRUE(hasTrace("Topic", "reaping Down/link"));

    // The store no longer holds it either.
    stopService();
    startService();
    info = manager()->retrieveTopic("Up")->getLinkInfoSeq();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].name, "Other");
}
