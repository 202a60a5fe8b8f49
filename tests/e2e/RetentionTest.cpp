// Retained events and replay for late joiners, against a real host: the
// last N of a long run, the seam between history and live events under a
// flood, the age bound, durable retention across a restart and a SIGKILL,
// and the refusal of settings and replay values that cannot be used.

#include <Corvane/Retention.h>
#include <ZulUtil/Exception.h>

#include <atomic>
#include <thread>

#include "e2e/E2EFixture.h"

namespace CorvaneE2E {
namespace {

// Gives each test a started host with proxies to its topic manager and its retention object.
// connect is separate from SetUp because the durable test calls it again after each start of the
// host.
class RetentionTest : public E2ETest {
protected:
    void SetUp() override {
        host_ = makeHost("service");
        host_->setProperty("Corvane.Flush.Timeout", "100");
        host_->start();
        connect();
    }

    void connect() {
        manager_ = client_.manager(*host_);
        // The retention object's identity differs from the manager's only in its name, so its
        // proxy is derived from the manager's.
        Zul::Identity id = manager_->zul_getIdentity();
        id.name = "Retention";
        retention_ = Corvane::RetentionPrx::checkedCast(manager_->zul_identity(id));
        ASSERT_TRUE(retention_);
    }

    // The topic is created first, since setRetention refuses an unknown name with NoSuchTopic.
    // Zero events together with a number of seconds, as in the age test, retains by age without a
    // limit on the count.
    Corvane::TopicPrx retained(const std::string& name, std::int64_t events, std::int64_t seconds = 0,
                               bool durable = false) {
        auto topic = manager_->createTopic(name);
        retention_->setRetention(name, Corvane::RetentionSetting{events, seconds, 0, durable});
        return topic;
    }

    // The sequence numbers of what `subscriber` received from publisher 0.
    static std::vector<std::uint32_t> sequences(const CountingSubscriber& subscriber) {
        std::vector<std::uint32_t> out;
        for (const auto& e : subscriber.events()) out.push_back(readPayload(e.data).second);
        return out;
    }

    // Half open: range(5, 7) gives 5 and 6, and equal bounds give an empty list.
    static std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t s = from; s < to; ++s) out.push_back(s);
        return out;
    }

    TessaryProcess* host_ = nullptr;
    Corvane::TopicManagerPrx manager_;
    Corvane::RetentionPrx retention_;
};

TEST_F(RetentionTest, TheLastNOfALongRunAreReplayedExactlyInEachDeliveryFormThenTheLiveOnes) {
    constexpr std::uint32_t kRun = 5000;
    constexpr std::uint32_t kRetained = 300;
    auto topic = retained("history", kRetained);
    auto publisher = topic->getPublisher()->zul_oneway();
    for (std::uint32_t s = 0; s < kRun; ++s) {
        publish(publisher, "tick", makePayload(0, s), {{"seq", std::to_string(s)}},
                s % 2 == 0 ? Zul::OperationMode::Normal : Zul::OperationMode::Idempotent);
    }
    // A oneway publish returns without an answer from the service, so the drain has to come before
    // the state is read; the counts below need the whole run to be handled.
    drain(publisher);
    const Corvane::RetentionState state = retention_->getRetention("history");
    EXPECT_EQ(state.events, kRetained);
    EXPECT_GT(state.bytes, 0);

    // `expected` counts the history only. For last-10 the full list is range(4990, 5001): 4990 to
    // 4999 from history, then 5000 live. Asking for more than is kept yields the 300 that are
    // kept.
    struct Case {
        const char* name;
        Corvane::QoS qos;
        std::uint32_t expected;  // events replayed
    } cases[] = {
        {"all", {{"replay", "all"}}, kRetained},
        {"last-10", {{"replay", "10"}}, 10},
        {"more-than-kept", {{"replay", "100000"}}, kRetained},
        {"none", {{"replay", "0"}}, 0},
        {"batch-all", {{"replay", "all"}, {"reliability", "batch"}}, kRetained},
    };
    std::vector<CountingSubscriberPtr> subscribers;
    for (const auto& c : cases) {
        auto [subscriber, prx] = client_.addCountingSubscriber(std::string("late-") + c.name);
        topic->subscribe(c.qos, prx);
        subscribers.push_back(subscriber);
    }
    // One live event after all have joined closes every list. For the case that replays nothing it
    // is the only event, range(5000, 5001).
    publish(publisher, "tick", makePayload(0, kRun), {{"seq", std::to_string(kRun)}});
    drain(publisher);
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(subscribers[i]->waitForCount(cases[i].expected + 1, kDeliveryDeadline));
        EXPECT_EQ(sequences(*subscribers[i]), range(kRun - cases[i].expected, kRun + 1));
        // Operation, context and the seam's live event come as published;
        // the service delivers every event as Idempotent.
        for (const auto& e : subscribers[i]->events()) {
            EXPECT_EQ(e.op, "tick");
            EXPECT_EQ(e.ctx.at("seq"), std::to_string(readPayload(e.data).second));
            EXPECT_EQ(e.mode, Zul::OperationMode::Idempotent);
        }
    }
    const Corvane::RetentionState after = retention_->getRetention("history");
    // The subscription with replay 0 counts as a replay too, though it adds nothing to `replayed`:
    // 300 + 10 + 300 + 0 + 300 = 910.
    EXPECT_EQ(after.replays, 5);
    EXPECT_EQ(after.replayed, 3 * kRetained + 10);

    // A subscriber without the entry gets only what comes after it.
    auto [plain, plainPrx] = client_.addCountingSubscriber("plain");
    topic->subscribe({}, plainPrx);
    publish(publisher, "tick", makePayload(0, kRun + 1));
    drain(publisher);
    ASSERT_TRUE(plain->waitForCount(1, kDeliveryDeadline));
    EXPECT_EQ(sequences(*plain), range(kRun + 1, kRun + 2));
}

// One thread floods the topic while the test thread joins three subscribers, once 15000, 30000 and
// 45000 events have been sent. `sent` makes the joins wait for the flood and `joined` makes the
// flood wait for the joins. Both waits also end at the shared deadline, so neither thread can hold
// up the other forever.
TEST_F(RetentionTest, ASubscriberJoiningMidFloodSeesEveryEventFromItsFirstToTheLastOnceInOrder) {
    constexpr std::uint32_t kFlood = 60000;
    auto topic = retained("flood", 20000);
    auto publisherPrx = topic->getPublisher();
    std::atomic<std::uint32_t> sent{0};
    std::atomic<std::uint32_t> joined{0};
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
    std::thread flood([&] {
        try {
            ServiceClient publisherSide;
            auto pub = publisherSide.communicator()
                           ->stringToProxy(client_.communicator()->proxyToString(publisherPrx))
                           ->zul_oneway();
            for (std::uint32_t s = 0; s < kFlood; ++s) {
                // A oneway publish returns once its request is in the
                // connection's buffer, which holds the whole flood: each
                // subscriber has joined before the flood goes a quarter
                // past its point, so that what follows reaches it live.
                if (s % (kFlood / 4) == 0 && s >= kFlood / 2) {
                    // At s = 30000 this is 1 and at 45000 it is 2: the subscriber due at 15000
                    // must be in before event 30000 goes out, the one due at 30000 before event
                    // 45000.
                    const std::uint32_t before = s / (kFlood / 4) - 1;
                    while (joined.load() < before && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::yield();
                    }
                }
                publish(pub, "tick", makePayload(0, s, 32));
                // Stored after the publish returns, as a count and not an index: 15000 means that
                // events 0 to 14999 have been handed over.
                sent.store(s + 1);
            }
            drain(pub);
        } catch (const std::exception& ex) {
            // An exception that left the thread function would end the whole process. The text
            // needs no lock because the test thread reads it only after the join.
            failure = ex.what();
        }
    });
    // Joins while the flood runs: several subscribers one after another,
    // each at a different point of it.
    std::vector<CountingSubscriberPtr> subscribers;
    std::uint32_t sentAtFirstJoin = 0;
    for (std::uint32_t at : {kFlood / 4, kFlood / 2, 3 * kFlood / 4}) {
        while (sent.load() < at && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        auto [subscriber, prx] = client_.addCountingSubscriber("joiner-" + std::to_string(at));
        topic->subscribe({{"replay", "all"}}, prx);
        // Read once subscribe has returned, so a value below 60000 shows that the join was
        // complete before the flood had been handed over in full.
        if (subscribers.empty()) sentAtFirstJoin = sent.load();
        subscribers.push_back(subscriber);
        // Raised only after subscribe has returned, since it lets the flood go on past its next
        // gate.
        joined.store(static_cast<std::uint32_t>(subscribers.size()));
    }
    flood.join();
    ASSERT_EQ(failure, "");
    // The first joined while the flood went on, so its history and its live
    // events met at a seam.
    EXPECT_LT(sentAtFirstJoin, kFlood);
    for (const auto& subscriber : subscribers) {
        // Its first event is the oldest retained when it joined; from there
        // on nothing is missing and nothing comes twice.
        const auto deadlineOne = std::chrono::steady_clock::now() + kDeliveryDeadline;
        std::vector<std::uint32_t> got;
        // How much history a joiner gets depends on when it joined, so the loop waits for the last
        // sequence number, 59999, and not for a count. waitForCount only paces it: it wakes for a
        // new event or after 200 ms.
        while (std::chrono::steady_clock::now() < deadlineOne) {
            got = sequences(*subscriber);
            if (!got.empty() && got.back() == kFlood - 1) break;
            subscriber->waitForCount(got.size() + 1, std::chrono::milliseconds(200));
        }
        ASSERT_FALSE(got.empty());
        // The expected list runs without gaps from the first number received to 59999, so a
        // missing, repeated or swapped event makes the two differ, and so does a tail that did not
        // arrive in time.
        EXPECT_EQ(got, range(got.front(), kFlood)) << "first " << got.front() << ", " << got.size() << " events";
    }
}

TEST_F(RetentionTest, EventsOlderThanTheAgeBoundAreNotReplayed) {
    auto topic = retained("aging", 0, 1);
    auto publisher = topic->getPublisher()->zul_oneway();
    for (std::uint32_t s = 0; s < 5; ++s) publish(publisher, "old", makePayload(0, s));
    drain(publisher);
    // Shows that the events were retained at all; without this the zero further down would prove
    // nothing.
    EXPECT_EQ(retention_->getRetention("aging").events, 5);
    // The bound is one second: they go once they are older.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (retention_->getRetention("aging").events != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(retention_->getRetention("aging").events, 0);
    // Keep slow steps out from between this publish and the subscribe below: the fresh event is
    // subject to the same bound of one second.
    publish(publisher, "fresh", makePayload(0, 5));
    drain(publisher);
    auto [subscriber, prx] = client_.addCountingSubscriber("late");
    topic->subscribe({{"replay", "all"}}, prx);
    ASSERT_TRUE(subscriber->waitForCount(1, kDeliveryDeadline));
    EXPECT_EQ(sequences(*subscriber), range(5, 6));
}

// Two phases on one topic: an orderly stop with 20 events, then a kill under load from four
// publishers. Publisher number 0 in the payload marks the first phase and 1 to 4 the second, so
// the last replay can be sorted by source.
TEST_F(RetentionTest, DurableRetentionSurvivesARestartAndEveryAcknowledgedEventASigkill) {
    // The final checks expect every list to start at sequence 0, so the bound on events must stay
    // above all that the test publishes.
    auto topic = retained("journal", 100000, 0, true);
    auto twoway = topic->getPublisher()->zul_twoway();
    for (std::uint32_t s = 0; s < 20; ++s) publish(twoway, "entry", makePayload(0, s), {{"k", "v"}});

    // Restart: the setting and the events come back.
    host_->stop();
    host_->start();
    connect();
    // Retrieved, not created through retained(), because the topic and its setting have to come
    // from what the service stored.
    topic = manager_->retrieveTopic("journal");
    const Corvane::RetentionState restored = retention_->getRetention("journal");
    EXPECT_EQ(restored.setting.events, 100000);
    EXPECT_TRUE(restored.setting.durable);
    EXPECT_EQ(restored.events, 20);
    {
        auto [subscriber, prx] = client_.addCountingSubscriber("after-restart");
        topic->subscribe({{"replay", "all"}}, prx);
        ASSERT_TRUE(subscriber->waitForCount(20, kDeliveryDeadline));
        EXPECT_EQ(sequences(*subscriber), range(0, 20));
        EXPECT_EQ(subscriber->events().front().ctx.at("k"), "v");
        // Ends delivery to this subscriber, so that the flood below is not sent to it as well.
        topic->unsubscribe(prx);
    }

    // SIGKILL while twoway publishers flood: every acknowledged event is
    // there afterwards.
    constexpr std::uint32_t kPublishers = 4;
    // acked[p] is the number of answered publishes, so events 0 to acked[p] - 1 have to survive
    // the kill. The vector gets its full size here because atomics cannot be moved if it grows.
    std::vector<std::atomic<std::uint32_t>> acked(kPublishers);
    std::atomic<bool> killed{false};
    std::vector<std::thread> threads;
    auto publisherText = client_.communicator()->proxyToString(topic->getPublisher());
    for (std::uint32_t p = 0; p < kPublishers; ++p) {
        acked[p].store(0);
        threads.emplace_back([&, p] {
            ServiceClient side;
            auto pub = side.communicator()->stringToProxy(publisherText)->zul_twoway()->zul_timeout(5000);
            for (std::uint32_t s = 0; s < 100000 && !killed.load(); ++s) {
                try {
                    publish(pub, "entry", makePayload(p + 1, s));
                } catch (const std::exception&) {
                    return;  // the kill
                }
                // Raised only after the answer has come. An event that was stored but whose answer
                // was lost in the kill stays uncounted, which is why the final check allows one
                // more.
                acked[p].store(s + 1);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
    auto total = [&] {
        std::uint32_t sum = 0;
        for (auto& a : acked) sum += a.load();
        return sum;
    };
    while (total() < 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The kill comes before the flag so that the publishers are still calling when the service
    // dies; the other way round they could all stop by themselves first.
    host_->kill();
    killed.store(true);
    for (auto& t : threads) t.join();
    std::vector<std::uint32_t> ackedBefore;
    // Read after the joins, when the counters can no longer change.
    for (auto& a : acked) ackedBefore.push_back(a.load());
    ASSERT_GT(total(), 0u);

    host_->start();
    connect();
    topic = manager_->retrieveTopic("journal");
    auto [subscriber, prx] = client_.addCountingSubscriber("after-kill");
    topic->subscribe({{"replay", "all"}}, prx);
    // Nobody publishes any more, so the retained count is also the number of events the replay has
    // to bring.
    const Corvane::RetentionState state = retention_->getRetention("journal");
    ASSERT_TRUE(subscriber->waitForCount(static_cast<std::size_t>(state.events), kDeliveryDeadline));
    // Index 0 takes the events of the first phase; publisher p of the flood wrote p + 1 into its
    // payloads.
    std::vector<std::vector<std::uint32_t>> perPublisher(kPublishers + 1);
    for (const auto& e : subscriber->events()) {
        const auto [p, s] = readPayload(e.data);
        perPublisher.at(p).push_back(s);
    }
    EXPECT_EQ(perPublisher[0], range(0, 20));
    for (std::uint32_t p = 0; p < kPublishers; ++p) {
        SCOPED_TRACE("publisher " + std::to_string(p));
        const auto& got = perPublisher[p + 1];
        // Each in order, from the first; at most the one in flight beyond
        // what was acknowledged.
        ASSERT_GE(got.size(), ackedBefore[p]);
        // Each publisher waits for an answer before its next event, so only one can be open at the
        // kill: with 500 acknowledged, 500 or 501 may be there.
        EXPECT_LE(got.size(), ackedBefore[p] + 1);
        EXPECT_EQ(got, range(0, static_cast<std::uint32_t>(got.size())));
    }
}

TEST_F(RetentionTest, SettingsAndReplayValuesThatCannotBeUsedAreRefusedChangingNothing) {
    auto topic = retained("strict", 10);
    // One negative value for each numeric field, durability without any bound, and 2^40 in the
    // third field, which needs the 64-bit type for the shift.
    const Corvane::RetentionSetting bad[] = {
        {-1, 0, 0, false}, {0, -5, 0, false}, {0, 0, -1, false}, {0, 0, 0, true}, {0, 0, std::int64_t{1} << 40, false},
    };
    for (const auto& setting : bad) {
        EXPECT_THROW(retention_->setRetention("strict", setting), Corvane::BadRetention);
        // Read back after each refusal, so that a setting applied in part before the exception
        // would be noticed.
        EXPECT_EQ(retention_->getRetention("strict").setting.events, 10);
    }
    EXPECT_THROW(retention_->setRetention("no-such-topic", {1, 0, 0, false}), Corvane::NoSuchTopic);

    auto [subscriber, prx] = client_.addCountingSubscriber("refused");
    // Among these are signed numbers, an exponent form and a number too large for 64 bits; "+3" is
    // refused although many parsers would take it as 3.
    for (const char* value : {"", "some", "-3", "+3", "1e3", "99999999999999999999999"}) {
        SCOPED_TRACE(value);
        try {
            topic->subscribe({{"replay", value}}, prx);
            ADD_FAILURE() << "subscribe with replay " << value << " was accepted";
        } catch (const Zul::UnknownException& ex) {
            // The text must name the entry, so that a failure of some other kind does not pass for
            // the refusal.
            EXPECT_NE(ex.unknown.find("QoS entry \"replay\""), std::string::npos) << ex.unknown;
        }
    }
    // A refused subscription must not count as a replay, unlike an accepted one with the value 0.
    EXPECT_EQ(retention_->getRetention("strict").replays, 0);
}

}  // namespace
}  // namespace CorvaneE2E
