// Subscribers in processes of their own that stop reading or die while
// events flow: they are dropped, and every other subscriber keeps getting
// every event.

#include <csignal>
#include <fstream>
#include <thread>
#include <tuple>

#include "e2e/E2EFixture.h"
#include "e2e/SubscriberProcess.h"
#include "support/ListeningPort.h"

namespace CorvaneE2E {
namespace {

// Sanitizers' shadow memory and quarantine make resident memory say
// nothing about the service's own buffers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// The write deadline the service is given, in milliseconds.
constexpr int kWriteDeadlineMs = 1000;
// Its cap on the bytes waiting to go out on one connection, in KiB.
constexpr long kOutgoingCapKiB = 4096;
// Its bound on the events a subscriber's queue holds beyond that, in KiB.
constexpr long kQueueCapKiB = 2048;

// VmRSS of a process in KiB, 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

class SlowSubscriberTest : public E2ETest {
protected:
    void SetUp() override {
        host_ = makeHost("service");
        host_->setTraceLevel("Subscriber", 1);
        host_->setProperty("Zul.Connection.WriteTimeout", std::to_string(kWriteDeadlineMs));
        host_->setProperty("Zul.Connection.BufferMax", std::to_string(kOutgoingCapKiB));
        host_->setProperty("Corvane.Delivery.QueueSizeMax", std::to_string(kQueueCapKiB));
        // Zul.Connection.FullBufferPolicy stays at the middleware's default
        // ("wait"): the service's deliveries never wait, whatever it says.
        configure(*host_);
        host_->start();
        manager_ = client_.manager(*host_);
        topic_ = manager_->createTopic("stream");
        // Each on a connection of its own.
        std::tie(oneway_, onewayPrx_) = client_.addCountingSubscriber("keeps-oneway");
        std::tie(batched_, batchedPrx_) = otherClient_.addCountingSubscriber("keeps-batched");
        topic_->subscribe(onewayQoS(), onewayPrx_);
        topic_->subscribe(batchQoS(), batchedPrx_);
    }

    // Properties of a fixture of its own, set before the start.
    virtual void configure(TessaryProcess&) {}

    // Subscribes a subscriber process to the topic.
    void subscribe(const SubscriberProcess& process) {
        topic_->subscribe({}, client_.communicator()->stringToProxy(process.proxyText()));
    }

    // Publishes events [first, last), twoway and at most `rate` per second,
    // so that a subscriber that reads keeps up with them; a stopped one
    // cannot.
    void publishRange(std::uint32_t first, std::uint32_t last, std::size_t size, int rate = 4000) {
        auto pub = topic_->getPublisher();
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t s = first; s < last; ++s) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L * (s - first) / rate));
            publish(pub, "data", makePayload(0, s, size));
        }
    }

    void expectEveryEventAtTheOthers(std::uint32_t count) {
        for (const auto* sub : {&oneway_, &batched_}) {
            ASSERT_TRUE((*sub)->waitForCount(count, kDeliveryDeadline))
                << (*sub)->count() << " of " << count << logOf(*host_);
            EXPECT_EQ(checkOncePerPublisherInOrder((*sub)->events(), 1, count), "");
        }
    }

    ServiceClient otherClient_;
    TessaryProcess* host_ = nullptr;
    Corvane::TopicManagerPrx manager_;
    Corvane::TopicPrx topic_;
    CountingSubscriberPtr oneway_;
    CountingSubscriberPtr batched_;
    Zul::ObjectPrx onewayPrx_;
    Zul::ObjectPrx batchedPrx_;
};

TEST_F(SlowSubscriberTest, AStoppedSubscriberIsDroppedWithinTheWriteDeadline) {
    // A stalled subscriber must not hold up a publisher's dispatch thread
    // for the write deadline on every event.
    SubscriberProcess stopped(dir_.path(), "stopped");
    subscribe(stopped);
    const long rssBefore = residentKiB(host_->pid());
    stopped.process().signal(SIGSTOP);

    // Far more than the socket buffers and the outgoing cap hold.
    constexpr std::uint32_t kEvents = 2000;
    constexpr std::size_t kSize = 16 * 1024;
    publishRange(0, kEvents, kSize);
    // Once the publisher is done, the stopped subscriber is gone within the
    // write deadline (with slack for a loaded machine); a service that
    // waits on the stopped reader without a deadline never drops it.
    EXPECT_TRUE(host_->waitForLog("e2e/stopped: publish failed", std::chrono::milliseconds(kWriteDeadlineMs + 5000)))
        << logOf(*host_);
    // Dropping a subscriber is a warning whatever the trace levels.
    EXPECT_NE(host_->currentLog().find("subscriber e2e/stopped is dropped: "), std::string::npos) << logOf(*host_);
    expectEveryEventAtTheOthers(kEvents);
    const long rssAfter = residentKiB(host_->pid());

    // What waited for the stopped reader is bounded by the connection's cap
    // and the queue's, not by the 32 MiB published (the rest is slack for
    // the allocator and threads).
    if (kMemoryIsMeasurable) {
        EXPECT_LT(rssAfter - rssBefore, kOutgoingCapKiB + kQueueCapKiB + 24 * 1024)
            << "VmRSS " << rssBefore << " KiB before, " << rssAfter << " KiB after";
    }

    // Dropped for good: later events reach the others only.
    publishRange(kEvents, kEvents + 10, 64);
    expectEveryEventAtTheOthers(kEvents + 10);
}

// A killed subscriber's connection fails; the requests it had taken are
// lost with it, and that must be reported rather than retried away on a
// new connection, so the subscriber is dropped. Which delivery learns of it
// depends on how far the connection's writer got when the failure came:
// the next publish (nothing was waiting in the connection) or the
// connection itself (events were still waiting to be written).
TEST_F(SlowSubscriberTest, ASubscriberThatDiesMidStreamIsDroppedWithoutDisturbingTheOthers) {
    auto dying = std::make_unique<SubscriberProcess>(dir_.path(), "dying");
    subscribe(*dying);
    publishRange(0, 100, 64);
    expectEveryEventAtTheOthers(100);
    dying->process().kill();

    // The last events may all have been taken before the failure was seen:
    // go on publishing until it has been, within a deadline.
    const std::string dropped = "subscriber e2e/dying is dropped: ";
    std::uint32_t published = 300;
    publishRange(100, published, 64);
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
    while (!host_->waitForLog(dropped, std::chrono::milliseconds(100)) && std::chrono::steady_clock::now() < deadline) {
        publishRange(published, published + 10, 64);
        published += 10;
    }
    expectEveryEventAtTheOthers(published);
    ASSERT_TRUE(host_->waitForLog(dropped, std::chrono::milliseconds(0))) << logOf(*host_);
    const std::string log = host_->currentLog();
    EXPECT_TRUE(log.find("e2e/dying: publish failed: ") != std::string::npos ||
                log.find("e2e/dying: delivery failed: ") != std::string::npos)
        << logOf(*host_);
}

// Its bound on what all queues hold together, in KiB: less than two
// queues may hold each.
constexpr long kMemoryCapKiB = 2048;

class MemoryBoundTest : public SlowSubscriberTest {
protected:
    void configure(TessaryProcess& host) override {
        // A connection's buffer is at least twice the largest message.
        host.setProperty("Zul.MessageSizeMax", "64");
        host.setProperty("Zul.Connection.BufferMax", "256");
        host.setProperty("Zul.Connection.ConnectTimeout", "60000");
        host.setProperty("Corvane.Delivery.QueueSizeMax", "8192");
        host.setProperty("Corvane.Delivery.MemoryMax", std::to_string(kMemoryCapKiB));
    }
    // A subscriber at a port that never validates its connection: what
    // the service sends it waits in the service, whatever the system's
    // socket buffers would hold.
    void subscribeSilent(const std::string& name, const CorvaneTestSupport::ListeningPort& listener) {
        topic_->subscribe(onewayQoS(), client_.communicator()->stringToProxy(
                                           "e2e/" + name + " @ tcp://127.0.0.1:" + std::to_string(listener.port())));
    }
};

TEST_F(MemoryBoundTest, AtTheServiceBoundTheSubscriberWithTheLargestQueueIsDroppedFirst) {
    using CorvaneTestSupport::ListeningPort;
    ListeningPort first(ListeningPort::Answer::Never);
    ListeningPort second(ListeningPort::Answer::Never);
    constexpr std::size_t kSize = 16 * 1024;
    // The first takes 64 events (1 MiB, a quarter of it in its connection's
    // buffer), then both take 64 more: the first's backlog is the larger
    // when the two pass the bound.
    subscribeSilent("first", first);
    publishRange(0, 64, kSize);
    subscribeSilent("second", second);
    publishRange(64, 128, kSize);
    expectEveryEventAtTheOthers(128);

    ASSERT_TRUE(host_->waitForLog("subscriber e2e/first is dropped: ", kDeliveryDeadline)) << logOf(*host_);
    const std::string log = host_->currentLog();
    const auto bound = log.find("reached Corvane.Delivery.MemoryMax = " + std::to_string(kMemoryCapKiB) + " KiB");
    ASSERT_NE(bound, std::string::npos) << logOf(*host_);
    EXPECT_NE(log.find("subscriber e2e/first holds the most", bound), std::string::npos) << logOf(*host_);
    EXPECT_EQ(log.find("subscriber e2e/second is dropped"), std::string::npos) << logOf(*host_);
}

}  // namespace
}  // namespace CorvaneE2E
