// Publishing through a topic's publisher object to subscribers in another
// process, for each delivery kind.

#include <functional>
#include <thread>

#include "e2e/E2EFixture.h"

namespace CorvaneE2E {
namespace {

constexpr int kFlushTimeoutMs = 200;

class PublishTest : public E2ETest {
protected:
    void SetUp() override {
        host_ = makeHost("service");
        host_->setProperty("Corvane.Flush.Timeout", std::to_string(kFlushTimeoutMs));
        host_->start();
        manager_ = client_.manager(*host_);
    }

    TessaryProcess* host_ = nullptr;
    Corvane::TopicManagerPrx manager_;
};

struct DeliveryKind {
    const char* name;
    Corvane::QoS qos;
    bool datagram;  // subscribe with the proxy's datagram form
};

// Context and mode that the publisher varies per event, so that the test
// sees each event's own context arrive.
Zul::Context contextOf(std::uint32_t publisher, std::uint32_t sequence) {
    return {{"publisher", std::to_string(publisher)}, {"seq", std::to_string(sequence)}};
}
Zul::OperationMode modeOf(std::uint32_t sequence) {
    return sequence % 2 == 0 ? Zul::OperationMode::Normal : Zul::OperationMode::Idempotent;
}
std::string opOf(std::uint32_t publisher) { return "report" + std::to_string(publisher); }
// Whether an event is the last of its publisher's `perPublisher`.
std::function<bool(const ReceivedEvent&)> isLastOf(std::uint32_t perPublisher) {
    return [perPublisher](const ReceivedEvent& e) { return readPayload(e.data).second == perPublisher - 1; };
}

TEST_F(PublishTest, EveryKindGetsEveryEventOnceInOrderPerPublisherWithItsRequestIntact) {
    const std::vector<DeliveryKind> kinds = {
        {"oneway", onewayQoS(), false},
        {"no QoS", {}, false},
        {"batch", batchQoS(), false},
    };
    auto topic = manager_->createTopic("news");
    std::vector<CountingSubscriberPtr> subscribers;
    for (const auto& kind : kinds) {
        auto [subscriber, prx] = client_.addCountingSubscriber(std::string("sub-") + kind.name);
        topic->subscribe(kind.qos, kind.datagram ? prx->zul_datagram() : prx);
        subscribers.push_back(subscriber);
    }

    // Each publisher has a communicator, and so a connection, of its own and
    // publishes oneway, as fast as it can.
    constexpr std::uint32_t kPublishers = 2;
    constexpr std::uint32_t kPerPublisher = 200;
    auto publisherPrx = topic->getPublisher();
    ASSERT_TRUE(publisherPrx);
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kPublishers);
    for (std::uint32_t p = 0; p < kPublishers; ++p) {
        threads.emplace_back([&, p] {
            try {
                ServiceClient publisherSide;
                auto pub = publisherSide.communicator()
                               ->stringToProxy(client_.communicator()->proxyToString(publisherPrx))
                               ->zul_oneway();
                for (std::uint32_t s = 0; s < kPerPublisher; ++s) {
                    publish(pub, opOf(p), makePayload(p, s), contextOf(p, s), modeOf(s));
                }
                drain(pub);
            } catch (const std::exception& ex) {
                failures[p] = ex.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures) ASSERT_EQ(f, "");

    for (std::size_t k = 0; k < kinds.size(); ++k) {
        SCOPED_TRACE(kinds[k].name);
        const auto& subscriber = subscribers[k];
        // A duplicate of a publisher's event would come before its last.
        EXPECT_TRUE(subscriber->waitFor(isLastOf(kPerPublisher), kPublishers, kDeliveryDeadline))
            << subscriber->count() << " events arrived" << logOf(*host_);
        auto events = subscriber->events();
        EXPECT_EQ(checkOncePerPublisherInOrder(events, kPublishers, kPerPublisher), "");
        for (const auto& e : events) {
            auto [p, s] = readPayload(e.data);
            ASSERT_EQ(e.op, opOf(p));
            // Whatever mode it was published with, an event reaches a
            // subscriber as an idempotent request: delivery may repeat it.
            ASSERT_EQ(e.mode, Zul::OperationMode::Idempotent);
            ASSERT_EQ(e.data, makePayload(p, s));
            ASSERT_EQ(e.ctx, contextOf(p, s));
        }
    }
}

TEST_F(PublishTest, ADatagramSubscriberGetsEveryEventOnceInOrderWithItsContext) {
    auto topic = manager_->createTopic("datagrams");
    auto [subscriber, prx] = client_.addCountingSubscriber("datagram");
    topic->subscribe({}, prx->zul_datagram());
    // UDP drops what overflows the receiver's buffer; twoway publishing
    // keeps the service, and so the datagrams, at the pace of one round
    // trip, which a receiving subscriber keeps up with.
    constexpr std::uint32_t kEvents = 100;
    auto pub = topic->getPublisher();
    for (std::uint32_t s = 0; s < kEvents; ++s) {
        publish(pub, opOf(0), makePayload(0, s), contextOf(0, s), modeOf(s));
    }
    // A duplicate of an event would come before the last one.
    ASSERT_TRUE(subscriber->waitFor(isLastOf(kEvents), 1, kDeliveryDeadline))
        << subscriber->count() << " events arrived" << logOf(*host_);
    auto events = subscriber->events();
    EXPECT_EQ(checkOncePerPublisherInOrder(events, 1, kEvents), "");
    for (const auto& e : events) {
        auto [p, s] = readPayload(e.data);
        ASSERT_EQ(e.op, opOf(p));
        ASSERT_EQ(e.data, makePayload(p, s));
        ASSERT_EQ(e.ctx, contextOf(p, s));
    }
}

TEST_F(PublishTest, BatchedEventsArriveWithinTheFlushInterval) {
    auto topic = manager_->createTopic("ticks");
    auto [batched, prx] = client_.addCountingSubscriber("batched");
    topic->subscribe(batchQoS(), prx);
    auto pub = topic->getPublisher();

    // Twoway publishing: once the call returns, the event is in the
    // service's batch, and the next flush pass must send it.
    for (std::uint32_t round = 0; round < 3; ++round) {
        const auto published = std::chrono::steady_clock::now();
        publish(pub, "tick", makePayload(0, round));
        ASSERT_TRUE(batched->waitForCount(round + 1, kDeliveryDeadline)) << logOf(*host_);
        const auto waited = batched->events().back().at - published;
        // One interval, with slack for a loaded machine; a service that
        // waits for more events or for its stop before it flushes misses it
        // by far.
        EXPECT_LT(waited, std::chrono::milliseconds(kFlushTimeoutMs + 2000));
    }
}

TEST_F(PublishTest, AShortLivedPublisherDeliversEveryOnewayItMadeBeforeItsDestroy) {
    auto topic = manager_->createTopic("short-lived");
    auto [subscriber, prx] = client_.addCountingSubscriber("short-lived-sub");
    topic->subscribe(onewayQoS(), prx);
    const std::string publisherText = client_.communicator()->proxyToString(topic->getPublisher());

    // Its own communicator each time: the calls queue while the connection
    // is made, and the communicator is destroyed right after them.
    constexpr int kRuns = 5;
    constexpr std::uint32_t kCalls = 10;
    for (int run = 0; run < kRuns; ++run) {
        Zul::InitOptions init;
        init.properties = Zul::createProperties();
        Zul::CommunicatorPtr publisher = Zul::initialize(init);
        auto oneway = publisher->stringToProxy(publisherText)->zul_oneway();
        for (std::uint32_t i = 0; i < kCalls; ++i) publish(oneway, "tick", makePayload(run, i));
        publisher->destroy();
    }
    EXPECT_TRUE(subscriber->waitForCount(kRuns * kCalls, kDeliveryDeadline))
        << subscriber->count() << " of " << kRuns * kCalls << logOf(*host_);
}

TEST_F(PublishTest, AnAcceptedEventOfTheLargestSizeReachesSubscribersWithLongIdentities) {
    // A service with a small message limit, so that the boundary is cheap.
    constexpr std::size_t kMessageSizeMax = 64 * 1024;
    auto small = makeHost("small");
    small->setProperty("Zul.MessageSizeMax", "64");
    small->setProperty("Corvane.Flush.Timeout", std::to_string(kFlushTimeoutMs));
    small->start();
    auto manager = client_.manager(*small);
    auto topic = manager->createTopic("sized");
    auto downstream = manager->createTopic("downstream");
    topic->link(downstream, 0);

    // Identities near the room the service keeps for them (1 KiB with the
    // facet), far longer than the publisher object's own.
    const std::string longName(900, 'x');
    auto [oneway, onewayPrx] = client_.addCountingSubscriber(longName + "-o");
    auto [batched, batchedPrx] = client_.addCountingSubscriber(longName + "-b");
    auto [linked, linkedPrx] = client_.addCountingSubscriber(longName + "-l");
    topic->subscribe(onewayQoS(), onewayPrx);
    topic->subscribe(batchQoS(), batchedPrx);
    downstream->subscribe(onewayQoS(), linkedPrx);
    auto pub = topic->getPublisher();

    // An event's size: operation name, mode, context, encapsulated
    // parameters; the largest accepted leaves 1 KiB + 64 bytes of the limit.
    const std::string op = "big";
    const std::size_t fixed = (1 + op.size()) + 1 + 1 + 6;
    const std::size_t largest = kMessageSizeMax - 1024 - 64;
    publish(pub, op, Zul::ByteSeq(largest - fixed, 0x5a));

    // A request of exactly the limit as it reaches the publisher object:
    // header 14, request id 4, identity "publish"/"sized" 8 + 6, facet 1.
    const std::size_t atLimit = kMessageSizeMax - (14 + 4 + 8 + 6 + 1) - fixed;
    try {
        publish(pub, op, Zul::ByteSeq(atLimit, 0x5a));
        ADD_FAILURE() << "an event the subscribers cannot be sent was accepted";
    } catch (const Zul::UnknownLocalException& ex) {
        EXPECT_EQ(ex.unknown.rfind("Zul::MemoryLimitException: event of " + std::to_string(atLimit + fixed) +
                                       " bytes refused: at most " + std::to_string(largest) + " bytes fit",
                                   0),
                  0u)
            << ex.unknown;
    }
    publish(pub, "small", makePayload(0, 1));

    for (auto* subscriber : {oneway.get(), batched.get(), linked.get()}) {
        ASSERT_TRUE(subscriber->waitForCount(2, kDeliveryDeadline)) << logOf(*small);
        EXPECT_EQ(subscriber->events()[0].op, op);
        EXPECT_EQ(subscriber->events()[0].data.size(), largest - fixed);
        EXPECT_EQ(subscriber->events()[1].op, "small");
    }
    EXPECT_EQ(small->currentLog().find("publish failed"), std::string::npos) << logOf(*small);
    EXPECT_NE(small->currentLog().find("warning: topic \"sized\": operation \"big\": "
                                       "Zul::MemoryLimitException: event of"),
              std::string::npos)
        << logOf(*small);

    // An object whose addressing does not fit the room is not subscribed.
    auto [tooLong, tooLongPrx] = client_.addCountingSubscriber(std::string(1100, 'y'));
    try {
        topic->subscribe(onewayQoS(), tooLongPrx);
        ADD_FAILURE() << "a subscriber with an identity of 1100 bytes was subscribed";
    } catch (const Zul::UnknownLocalException& ex) {
        EXPECT_EQ(ex.unknown,
                  "the subscriber's identity and facet take 1107 bytes; at most 1024 are "
                  "allowed, so that every accepted event reaches it");
    }
}

TEST_F(PublishTest, AnOperationNoSubscriberKnowsIsPublishedAndAnswered) {
    auto topic = manager_->createTopic("anything");
    auto [subscriber, prx] = client_.addCountingSubscriber("any");
    topic->subscribe({}, prx);
    // Twoway: the publisher is answered with success.
    Zul::ByteSeq out;
    ASSERT_TRUE(topic->getPublisher()->zul_invoke("no::such::operation", Zul::OperationMode::Normal,
                                                  Zul::ByteSeq{1, 2, 3}, out));
    ASSERT_TRUE(subscriber->waitForCount(1, kDeliveryDeadline));
    EXPECT_EQ(subscriber->events()[0].op, "no::such::operation");
    EXPECT_EQ(subscriber->events()[0].data, (Zul::ByteSeq{1, 2, 3}));
}

}  // namespace
}  // namespace CorvaneE2E
