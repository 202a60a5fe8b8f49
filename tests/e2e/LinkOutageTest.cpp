// A link across an outage of its downstream instance, with real processes:
// the downstream host is killed and started again on the same ports while
// the upstream host publishes.

#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

#include "e2e/E2EFixture.h"
#include "support/Polling.h"

namespace CorvaneE2E {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kStartLine = "link topic publish failed";
constexpr const char* kEndLine = "the downstream topic answers again after";

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// The numbers of the outage's end line: held, delivered, lost, and the
// events sent just before that may not have arrived (0 when it names none).
struct EndCounts {
    long held = -1, delivered = -1, lost = -1, unconfirmed = 0;
};
EndCounts endCounts(const std::string& log) {
    static const std::regex line(
        R"(answers again after [0-9.]+ s; (\d+) events? held during the outage: (\d+) delivered, (\d+) lost[^;\n]*(; (\d+) events? sent just before)?)");
    EndCounts c;
    std::smatch m;
    if (std::regex_search(log, m, line)) {
        c.held = std::stol(m[1]);
        c.delivered = std::stol(m[2]);
        c.lost = std::stol(m[3]);
        if (m[5].matched) c.unconfirmed = std::stol(m[5]);
    }
    return c;
}

// The sequence numbers of the events, in arrival order.
std::vector<std::uint32_t> sequencesOf(const std::vector<ReceivedEvent>& events) {
    std::vector<std::uint32_t> seqs;
    for (const auto& e : events) seqs.push_back(readPayload(e.data).second);
    return seqs;
}

class LinkOutageTest : public E2ETest {
protected:
    // Starts both hosts with the upstream host's extra properties, links
    // "up" on A to "down" on B, subscribes the listener on B, and sees a
    // few events cross.
    void startLinked(const std::map<std::string, std::string>& upstreamProperties = {}) {
        a_ = makeHost("a");
        b_ = makeHost("b");
        // A's connections, to see when it has found its link's connection
        // to a killed B closed.
        a_->setProperty("Zul.Trace.Network", "1");
        for (const auto& [key, value] : upstreamProperties) a_->setProperty(key, value);
        a_->start();
        b_->start();
        upstream_ = client_.manager(*a_)->createTopic("up");
        downstream_ = client_.manager(*b_)->createTopic("down");
        upstream_->link(downstream_, 0);
        std::tie(listener_, listenerPrx_) = client_.addCountingSubscriber("listener");
        downstream_->subscribe({}, listenerPrx_);
        publisher_ = upstream_->getPublisher();
        for (int i = 0; i < 5; ++i) publishNext();
        ASSERT_TRUE(listener_->waitForCount(5, kDeliveryDeadline)) << logs();
    }

    void publishNext(const std::string& op = "data") { publish(publisher_, op, makePayload(0, next_++)); }

    // A's connections to B that it has closed (lines "closed tcp local
    // <address> remote <address of B>: <reason>"), and whether it has
    // closed every one it made (lines "connected tcp local <address>
    // remote <address of B>, waiting for validation"), to each of B's ports.
    struct DownstreamConnections {
        std::size_t closed = 0;
        bool allClosed = true;
    };
    DownstreamConnections downstreamConnections() const {
        const std::string log = a_->currentLog();
        DownstreamConnections c;
        for (int port : {b_->managerPort(), b_->publishPort()}) {
            const std::string remote = " remote 127.0.0.1:" + std::to_string(port);
            const std::size_t closed = occurrences(log, remote + ": ");
            c.closed += closed;
            c.allClosed = c.allClosed && closed >= occurrences(log, remote + ", waiting for validation");
        }
        return c;
    }

    // Kills B and publishes one event at a time until A's link finds the
    // outage. A has closed its connection to B before the first of them:
    // the one that went into the connection being made, refused, is held
    // with the later ones. (A probe written into the connection whose peer
    // had just died would be lost by the socket, and counted as perhaps
    // not arrived.)
    void killDownstream() {
        const std::size_t closedBefore = downstreamConnections().closed;
        b_->kill();
        // Every one of them: the link's connection may close a moment after
        // another one to B.
        ASSERT_TRUE(CorvaneTestSupport::pollUntil(
            [&] {
                const DownstreamConnections c = downstreamConnections();
                return c.closed > closedBefore && c.allClosed;
            },
            kDeliveryDeadline))
            << "A never closed its link's connection to the killed downstream" << logs();
        for (std::uint32_t probes = 0; probes < 100; ++probes) {
            publishNext("probe");
            if (a_->waitForLog(kStartLine, 100ms)) return;
        }
        ADD_FAILURE() << "the link never found its downstream gone" << logs();
    }

    // B again on the same ports, with its listener subscribed before A may
    // deliver to it: A is stopped meanwhile. Returns when A runs again.
    Clock::time_point restartDownstream() {
        a_->suspend();
        b_->start();
        downstream_->subscribe({}, listenerPrx_);
        a_->resume();
        return Clock::now();
    }

    std::string logs() const { return logOf(*a_) + logOf(*b_); }

    TessaryProcess* a_ = nullptr;
    TessaryProcess* b_ = nullptr;
    Corvane::TopicPrx upstream_;
    Corvane::TopicPrx downstream_;
    CountingSubscriberPtr listener_;
    Zul::ObjectPrx listenerPrx_;
    Zul::ObjectPrx publisher_;
    std::uint32_t next_ = 0;
};

TEST_F(LinkOutageTest, EveryHeldEventArrivesInOrderSoonAfterTheDownstreamIsBackAndTheOutageIsToldOnce) {
    startLinked();
    const std::uint32_t firstHeld = next_;
    ASSERT_NO_FATAL_FAILURE(killDownstream());
    for (int i = 0; i < 40; ++i) publishNext();
    const std::uint32_t lastHeld = next_ - 1;

    const auto back = restartDownstream();
    const std::size_t held = lastHeld - firstHeld + 1;
    ASSERT_TRUE(listener_->waitForCount(5 + held, kDeliveryDeadline)) << listener_->count() << logs();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
    std::cout << held << " held events arrived " << took.count() << " ms after the upstream host ran again"
              << std::endl;
    // Within a few retry intervals (250 ms), however loaded the machine.
    EXPECT_LT(took, 5s) << logs();
    publishNext("after");

    // Every event published after the kill, the probes included, arrives
    // once and in order.
    ASSERT_TRUE(listener_->waitForCount(5 + held + 1, kDeliveryDeadline)) << logs();
    std::vector<std::uint32_t> expected;
    for (std::uint32_t s = 0; s < next_; ++s) expected.push_back(s);
    EXPECT_EQ(sequencesOf(listener_->events()), expected) << logs();

    ASSERT_TRUE(a_->waitForLog(kEndLine, kDeliveryDeadline)) << logs();
    const std::string log = a_->currentLog();
    EXPECT_EQ(occurrences(log, kStartLine), 1u) << log;
    EXPECT_EQ(occurrences(log, kEndLine), 1u) << log;
    const EndCounts counts = endCounts(log);
    EXPECT_EQ(counts.held, static_cast<long>(held)) << log;
    EXPECT_EQ(counts.delivered, static_cast<long>(held)) << log;
    EXPECT_EQ(counts.lost, 0) << log;
    // At most the first events, which arrived before the kill but which no
    // check had confirmed yet.
    EXPECT_LE(counts.unconfirmed, 5) << log;
}

TEST_F(LinkOutageTest, EventsFlowingWhenTheDownstreamDiesArriveOnceAndInOrderAndTheCountsAddUp) {
    startLinked();
    // A publisher at about 500 events a second, for at most 10 s, and when
    // each publish began.
    std::atomic<bool> stop{false};
    std::vector<Clock::time_point> publishedAt(next_, Clock::time_point{});
    std::thread publisher([&] {
        for (int i = 0; i < 5000 && !stop.load(); ++i) {
            publishedAt.push_back(Clock::now());
            publishNext();
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(200ms);
    b_->kill();
    const auto killedAt = Clock::now();
    const bool found = a_->waitForLog(kStartLine, kDeliveryDeadline);
    std::this_thread::sleep_for(300ms);
    stop = true;
    publisher.join();
    ASSERT_TRUE(found) << "the link never found its downstream gone" << logs();

    restartDownstream();
    publishNext("after");
    ASSERT_TRUE(a_->waitForLog(kEndLine, kDeliveryDeadline)) << logs();
    const std::uint32_t published = next_;
    const auto lastArrived = [&] {
        const std::vector<ReceivedEvent> events = listener_->events();
        return !events.empty() && readPayload(events.back().data).second == published - 1;
    };
    ASSERT_TRUE(CorvaneTestSupport::pollUntil(lastArrived, kDeliveryDeadline)) << logs();

    const std::string log = a_->currentLog();
    EXPECT_EQ(occurrences(log, kStartLine), 1u) << log;
    EXPECT_EQ(occurrences(log, kEndLine), 1u) << log;
    const EndCounts counts = endCounts(log);
    ASSERT_GT(counts.held, 0) << log;
    EXPECT_EQ(counts.delivered, counts.held) << log;
    EXPECT_EQ(counts.lost, 0) << log;
    // The held events are the last ones published; every event published
    // well after the kill (B could take none of them) is among them, the
    // ones its dying connection never wrote included.
    const auto firstHeld = static_cast<std::uint32_t>(published - counts.held);
    for (std::uint32_t s = 0; s + 1 < published; ++s) {
        if (publishedAt[s] > killedAt + 5ms) {
            EXPECT_GE(s, firstHeld) << "event " << s << " published after the kill was not held" << log;
            break;
        }
    }
    // Nothing twice, all in order, each held event once; only events
    // written before the outage and not confirmed may be missing.
    const std::vector<std::uint32_t> received = sequencesOf(listener_->events());
    for (std::size_t k = 1; k < received.size(); ++k) ASSERT_LT(received[k - 1], received[k]) << k << logs();
    std::size_t heldArrived = 0;
    for (std::uint32_t s : received) heldArrived += s >= firstHeld;
    EXPECT_EQ(heldArrived, static_cast<std::size_t>(counts.held));
    EXPECT_LE(published - received.size(), static_cast<std::size_t>(counts.unconfirmed)) << log;
    std::cout << published << " published, " << counts.held << " held, " << counts.unconfirmed
              << " not confirmed before the outage, " << published - received.size() << " missing" << std::endl;
}

TEST_F(LinkOutageTest, WhatExceedsTheHoldIsLostAndCountedExactly) {
    startLinked({{"Corvane.Link.HoldMax", "20"}});
    ASSERT_NO_FATAL_FAILURE(killDownstream());
    const std::uint32_t firstHeld = next_ - 1;
    // With the event that found the outage, 31 events for a hold of 20.
    for (int i = 0; i < 30; ++i) publishNext();

    restartDownstream();
    ASSERT_TRUE(a_->waitForLog(kEndLine, kDeliveryDeadline)) << logs();
    EXPECT_EQ(endCounts(a_->currentLog()).held, 31) << logs();
    EXPECT_EQ(endCounts(a_->currentLog()).delivered, 20) << logs();
    EXPECT_EQ(endCounts(a_->currentLog()).lost, 11) << logs();
    // The hold keeps the first 20, in order; the ones after them are lost.
    publishNext("after");
    ASSERT_TRUE(listener_->waitForCount(5 + 20 + 1, kDeliveryDeadline)) << logs();
    std::vector<std::uint32_t> expected = {0, 1, 2, 3, 4};
    for (std::uint32_t s = firstHeld; s < firstHeld + 20; ++s) expected.push_back(s);
    expected.push_back(next_ - 1);
    EXPECT_EQ(sequencesOf(listener_->events()), expected) << logs();
}

TEST_F(LinkOutageTest, PublishingThroughARestartMakesOneOutageAndARefusingPortOneConnectionAttemptPerInterval) {
    // A check left over from the lost connection would fail one timeout
    // after it began, well within the publishing after the restart.
    startLinked({{"Corvane.Link.Timeout", "1000"}, {"Zul.Trace.Network", "1"}});
    auto publishFor = [&](std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            const auto at = Clock::now();
            publishNext();
            std::this_thread::sleep_until(at + 25ms);
        }
    };
    const std::string refused = "closed tcp connecting to";
    b_->kill();
    const auto killedAt = Clock::now();
    const std::size_t attemptsBefore = occurrences(a_->currentLog(), refused);
    publishFor(1500ms);
    const auto refusing = Clock::now() - killedAt;
    const std::size_t attempts = occurrences(a_->currentLog(), refused) - attemptsBefore;
    // 40 events a second: without the bound, a connection per event.
    const auto intervals = static_cast<std::size_t>(refusing / 250ms);
    EXPECT_LE(attempts, intervals + 2) << attempts << " connection attempts in "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(refusing).count()
                                       << " ms" << logs();

    b_->start();
    downstream_->subscribe({}, listenerPrx_);
    publishFor(2000ms);
    const std::uint32_t last = next_ - 1;
    auto arrived = [&] {
        for (const auto& e : listener_->events()) {
            if (readPayload(e.data).second == last) return true;
        }
        return false;
    };
    ASSERT_TRUE(CorvaneTestSupport::pollUntil(arrived, kDeliveryDeadline)) << logs();
    const std::string log = a_->currentLog();
    EXPECT_EQ(occurrences(log, kStartLine), 1u) << log;
    EXPECT_EQ(occurrences(log, kEndLine), 1u) << log;
    EXPECT_EQ(endCounts(log).lost, 0) << log;
}

}  // namespace
}  // namespace CorvaneE2E
