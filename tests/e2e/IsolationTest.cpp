// A downstream instance that stops answering holds up nobody: not the
// publishers of a linked topic, not its local subscribers, not the topic's
// other operations, and not the service's shutdown.

#include <atomic>
#include <thread>

#include "e2e/E2EFixture.h"

namespace CorvaneE2E {
namespace {

using Clock = std::chrono::steady_clock;

// Sanitizers slow every step down severalfold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

// The service's bound on its own twoway calls, in milliseconds: longer
// under sanitizers, so that the operations that must not wait for it have
// time to run first on a slow machine.
constexpr int kLinkTimeoutMs = 1500 * kSlowdown;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class IsolationTest : public E2ETest {
protected:
    void SetUp() override {
        a_ = makeHost("a");
        b_ = makeHost("b");
        for (auto* host : {a_, b_}) {
            host->setProperty("Corvane.Link.Timeout", std::to_string(kLinkTimeoutMs));
            host->setProperty("Corvane.Link.RetryInterval", "200");
            // Its connections, to see when a call to the other has started.
            host->setProperty("Zul.Trace.Network", "1");
            host->start();
        }
        managerA_ = client_.manager(*a_);
        managerB_ = client_.manager(*b_);
    }

    std::string logs() const { return logOf(*a_) + logOf(*b_); }

    TessaryProcess* a_ = nullptr;
    TessaryProcess* b_ = nullptr;
    Corvane::TopicManagerPrx managerA_;
    Corvane::TopicManagerPrx managerB_;
};

TEST_F(IsolationTest, AStoppedDownstreamInstanceHoldsUpNeitherPublishersNorLocalSubscribers) {
    auto upstream = managerA_->createTopic("tA");
    auto downstream = managerB_->createTopic("tB");
    upstream->link(downstream, 0);
    auto [local, localPrx] = client_.addCountingSubscriber("local");
    auto [remote, remotePrx] = client_.addCountingSubscriber("remote");
    upstream->subscribe({}, localPrx);
    downstream->subscribe({}, remotePrx);
    auto pub = upstream->getPublisher();
    publish(pub, "warm", makePayload(0, 0));
    ASSERT_TRUE(remote->waitForCount(1, kDeliveryDeadline)) << logs();

    b_->suspend();
    // Twoway publishes from one connection: each returns at the
    // publisher's own pace, and the local subscriber has them all at once.
    constexpr std::uint32_t kEvents = 1000;
    const auto start = Clock::now();
    for (std::uint32_t s = 1; s <= kEvents; ++s) publish(pub, "data", makePayload(0, s));
    EXPECT_LT(msSince(start), 10000 * kSlowdown) << "1000 publishes took too long";
    EXPECT_TRUE(local->waitForCount(kEvents + 1, std::chrono::milliseconds(1000 * kSlowdown)))
        << local->count() << " of " << kEvents + 1 << logs();
    EXPECT_EQ(checkOncePerPublisherInOrder(local->events(), 1, kEvents + 1), "");

    // The outage is logged once, however many events it loses, and the
    // link stays.
    ASSERT_TRUE(a_->waitForLog("link topic publish failed", std::chrono::milliseconds(20 * kLinkTimeoutMs))) << logs();
    for (std::uint32_t s = kEvents + 1; s <= kEvents + 50; ++s) publish(pub, "data", makePayload(0, s));
    const auto linksStart = Clock::now();
    auto links = upstream->getLinkInfoSeq();
    EXPECT_LT(msSince(linksStart), kLinkTimeoutMs) << "getLinkInfoSeq waited for the stopped instance";
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].name, "tB");
    EXPECT_EQ(occurrences(a_->currentLog(), "link topic publish failed"), 1u) << logs();

    // Back again: the same link delivers new events, without being made again.
    b_->resume();
    ASSERT_TRUE(a_->waitForLog("the downstream topic answers again after", kDeliveryDeadline)) << logs();
    EXPECT_NE(a_->currentLog().find(" held during the outage: "), std::string::npos) << logs();
    // Events that the connection had taken before the outage may still be
    // arriving, late and in order; the new event comes after them.
    publish(pub, "after", makePayload(1, 0));
    auto arrived = [&] {
        for (const auto& e : remote->events()) {
            if (e.op == "after") return true;
        }
        return false;
    };
    const auto deadline = Clock::now() + kDeliveryDeadline;
    while (!arrived() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(arrived()) << logs();
}

TEST_F(IsolationTest, LinkToAStoppedInstanceFailsInTimeWhileTheTopicAndTheManagerServeOthers) {
    auto upstream = managerA_->createTopic("tA");
    auto downstream = managerB_->createTopic("tB");
    auto [local, localPrx] = client_.addCountingSubscriber("local");
    upstream->subscribe({}, localPrx);
    auto pub = upstream->getPublisher();
    b_->suspend();

    // The link call runs on a client connection of its own.
    ServiceClient other;
    auto otherUpstream = other.manager(*a_)->retrieveTopic("tA");
    auto otherDownstream = Corvane::TopicPrx::uncheckedCast(
        other.communicator()->stringToProxy(client_.communicator()->proxyToString(downstream)));
    std::atomic<bool> linkReturned{false};
    std::string linkFailure;
    long long linkMs = 0;
    std::thread linker([&] {
        const auto start = Clock::now();
        try {
            otherUpstream->link(otherDownstream, 0);
        } catch (const Zul::LocalException& ex) {
            linkFailure = ex.toString();
        }
        linkMs = msSince(start);
        linkReturned = true;
    });
    // The link call has reached the stopped instance once the service's
    // connection to it is made (the system accepts it for the stopped
    // process) and waits for the validation that cannot come.
    ASSERT_TRUE(a_->waitForLog("remote 127.0.0.1:" + std::to_string(b_->managerPort()) + ", waiting for validation",
                               std::chrono::milliseconds(kLinkTimeoutMs)))
        << logs();

    // Meanwhile the topic publishes and lists its links, and the manager
    // makes other topics, each without waiting for the link call.
    const auto start = Clock::now();
    publish(pub, "meanwhile", makePayload(0, 1));
    EXPECT_TRUE(upstream->getLinkInfoSeq().empty());
    managerA_->createTopic("other");
    EXPECT_LT(msSince(start), kLinkTimeoutMs / 2) << "an operation waited for the link call";
    EXPECT_FALSE(linkReturned.load()) << "the link call ended before the others ran: " << linkFailure;
    EXPECT_TRUE(local->waitForCount(1, kDeliveryDeadline));

    linker.join();
    EXPECT_NE(linkFailure.find("did not answer within Corvane.Link.Timeout"), std::string::npos) << linkFailure;
    EXPECT_LT(linkMs, kLinkTimeoutMs + 3000 * kSlowdown);
    EXPECT_TRUE(upstream->getLinkInfoSeq().empty()) << "a failed link must change nothing";
}

TEST_F(IsolationTest, TheServiceStopsInTimeWhileALinkedInstanceIsStopped) {
    auto upstream = managerA_->createTopic("tA");
    auto downstream = managerB_->createTopic("tB");
    upstream->link(downstream, 0);
    auto pub = upstream->getPublisher();
    b_->suspend();
    // More than the socket buffers take: writes to the stopped instance stall.
    for (std::uint32_t s = 0; s < 400; ++s) publish(pub, "data", makePayload(0, s, 64 * 1024));

    const auto start = Clock::now();
    const int status = a_->stop();
    EXPECT_EQ(describeStatus(status), "exit 0") << logOf(*a_);
    // The host's documented bound for stopping, with slack for a loaded
    // machine: well below the grace period after which the test kills it.
    EXPECT_LT(msSince(start), 8000 * kSlowdown) << logOf(*a_);
}

}  // namespace
}  // namespace CorvaneE2E
