// The subscriber set of a topic: adding and replacing, unsubscribing,
// publishing to the active subscribers, and the deferred sweep that keeps
// failed subscribers for reaping. Subscribers here are small recording
// kinds; the delivery kinds have their own tests.

#include <Zul/Communicator.h>
#include <Zul/Object.h>
#include <Zul/ReadScope.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ServiceTestSupport.h"
#include "TopicI.h"
#include "support/Polling.h"

using namespace Corvane;

namespace {

// A subscriber that records the events it is given; with `link`, counted
// as a link.
class RecordingSubscriber : public Subscriber {
public:
    RecordingSubscriber(const TraceLevelsPtr& traceLevels, const std::string& name, bool link = false)
        : Subscriber(traceLevels, link), identity_{name, "test"} {}
    ~RecordingSubscriber() override { *alive_ = false; }

    Zul::Identity id() const override { return identity_; }

    bool persistent() const override { return false; }
    void activate() override { ++activations; }
    void unsubscribe() override { setState(SubscriberState::Unsubscribed); }
    void replace() override { setState(SubscriberState::Replaced); }
    void publish(const EventPtr& event) override {
        ZulUtil::Mutex::Lock sync(eventsMutex_);
        events_.push_back(event);
    }

    void fail() { setState(SubscriberState::Error); }
    std::vector<EventPtr> events() const {
        ZulUtil::Mutex::Lock sync(eventsMutex_);
        return events_;
    }

    std::atomic<int> activations{0};
    // True while this subscriber exists; kept by whoever asks, not the subscriber.
    std::shared_ptr<const std::atomic<bool>> alive() const { return alive_; }

private:
    void setState(SubscriberState state) {
        ZulUtil::SmallMutex::Lock sync(mutex_);
        state_ = state;
    }
    const Zul::Identity identity_;
    mutable ZulUtil::Mutex eventsMutex_;
    std::vector<EventPtr> events_;
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
using RecordingSubscriberPtr = ZulUtil::Handle<RecordingSubscriber>;

// Drops `handle` and says whether that destroyed the subscriber, that is
// whether nothing else, the set included, still held it.
template <typename S>
bool lastHandle(ZulUtil::Handle<S>& handle) {
    const auto alive = handle->alive();
    handle = nullptr;
    return !*alive;
}

EventPtr makeEvent(const std::string& op) { return Event::create(false, 0, op, Zul::OperationMode::Normal, {}, {}); }

class TopicSubscribersTest : public ::testing::Test {
protected:
    TopicSubscribersTest()
        : logger_(new CorvaneTest::CapturingLogger),
          communicator_(CorvaneTest::makeCommunicator({{"S.Trace.Topic", "1"}}, logger_)),
          traceLevels_(new TraceLevels("S", communicator_->getProperties(), logger_)),
          set_(new TopicSubscribers(traceLevels_)) {}

    RecordingSubscriberPtr make(const std::string& name) { return new RecordingSubscriber(traceLevels_, name); }
    Zul::ObjectPrx proxyFor(const std::string& name) {
        return communicator_->stringToProxy("test/" + name + " @ tcp://127.0.0.1:1");
    }

    CorvaneTest::CapturingLoggerPtr logger_;
    CorvaneTest::CommunicatorGuard communicator_;
    TraceLevelsPtr traceLevels_;
    TopicSubscribersPtr set_;
};

}  // namespace

TEST_F(TopicSubscribersTest, EveryActiveSubscriberGetsEachEventOnceInPublishOrderAndTheSameEventObject) {
    auto a = make("a");
    auto b = make("b");
    set_->add(a);
    set_->add(b);
    EXPECT_EQ(a->activations, 1);

    auto e1 = makeEvent("one");
    auto e2 = makeEvent("two");
    set_->publish(e1);
    set_->publish(e2);

    for (const auto& s : {a, b}) {
        auto events = s->events();
        ASSERT_EQ(events.size(), 2u);
        // One event object is shared by all subscribers: no copy each.
        EXPECT_EQ(events[0].get(), e1.get());
        EXPECT_EQ(events[1].get(), e2.get());
    }
    // Nothing to sweep, nothing errored; an empty set just does nothing.
    EXPECT_TRUE(set_->takeErrored().empty());
    TopicSubscribersPtr empty = new TopicSubscribers(traceLevels_);
    empty->publish(e1);
    EXPECT_TRUE(empty->takeErrored().empty());
}

TEST_F(TopicSubscribersTest, ASecondSubscriptionWithTheSameIdentityReplacesTheFirst) {
    auto first = make("same");
    auto second = make("same");
    set_->add(first);
    set_->add(second);
    EXPECT_TRUE(first->inactive());
    EXPECT_FALSE(first->error());
    EXPECT_EQ(second->activations, 1);

    set_->publish(makeEvent("e"));
    EXPECT_TRUE(first->events().empty());
    EXPECT_EQ(second->events().size(), 1u);
    // A replaced subscriber is swept out, not kept for reaping.
    EXPECT_TRUE(set_->takeErrored().empty());
    EXPECT_TRUE(lastHandle(first));

    // An identity equal only to inactive entries replaces nothing.
    auto third = make("other");
    set_->add(third);
    third->unsubscribe();
    auto fourth = make("other");
    set_->add(fourth);
    EXPECT_EQ(fourth->activations, 1);
    EXPECT_FALSE(fourth->inactive());
}

namespace {

// Runs, for each request of a read dispatched on the I/O thread, one step
// on the set: "pub <name>" publishes an event, "add <index>" enters the
// subscriber of that index, "remove <name>" removes that identity.
class SetDriver : public Zul::Blobject {
public:
    SetDriver(TopicSubscribersPtr set, std::vector<RecordingSubscriberPtr> subscribers, Zul::CommunicatorPtr c)
        : set_(std::move(set)), subscribers_(std::move(subscribers)), communicator_(std::move(c)) {}
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq&, const Zul::Current& current) override {
        const std::string arg(in.begin(), in.end());
        if (current.operation == "zul_ping") return true;
        if (!Zul::ReadScope::active()) outsideRead = true;
        if (current.operation == "pub") {
            set_->publish(makeEvent(arg), true);
        } else if (current.operation == "add") {
            set_->add(subscribers_.at(std::stoul(arg)));
        } else if (current.operation == "remove") {
            set_->remove(communicator_->stringToProxy("test/" + arg + " @ tcp://127.0.0.1:1"));
        }
        return true;
    }
    std::atomic<bool> outsideRead{false};

private:
    const TopicSubscribersPtr set_;
    const std::vector<RecordingSubscriberPtr> subscribers_;
    const Zul::CommunicatorPtr communicator_;
};

std::vector<std::string> opsOf(const RecordingSubscriberPtr& s) {
    std::vector<std::string> ops;
    for (const EventPtr& e : s->events()) ops.push_back(e->op);
    return ops;
}

}  // namespace

// The publishes of one read reuse the set's snapshot only while no
// subscriber came or went: a subscriber that enters, replaces another or
// leaves in the middle of a read is seen by the read's very next event.
TEST_F(TopicSubscribersTest, SubscribersThatComeAndGoInTheMiddleOfAReadAreSeenByItsNextEvent) {
    CorvaneTest::CommunicatorGuard server(CorvaneTest::makeCommunicator({{"Read.Dispatch", "io"}}, logger_));
    CorvaneTest::CommunicatorGuard client(CorvaneTest::makeCommunicator({}, logger_));
    // 0 and 2 share an identity: 2 replaces 0.
    const std::vector<RecordingSubscriberPtr> subscribers = {make("first"), make("second"), make("first")};
    ZulUtil::Handle<SetDriver> driver = new SetDriver(set_, subscribers, server.get());
    Zul::ObjectAdapterPtr adapter = server->createObjectAdapterWithEndpoints("Read", "tcp://127.0.0.1:0");
    adapter->add(driver, Zul::stringToIdentity("driver"));
    adapter->activate();
    Zul::ObjectPrx twoway = client->stringToProxy("driver @ " + adapter->getEndpoints());
    Zul::ObjectPrx batch = twoway->zul_batchOneway();
    set_->add(subscribers[0]);

    // One batch: one read, dispatched in one go on the I/O thread.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"pub", "e0"}, {"pub", "e1"},        {"add", "1"},  {"pub", "e2"},       {"pub", "e3"}, {"add", "2"},
        {"pub", "e4"}, {"remove", "second"}, {"pub", "e5"}, {"remove", "first"}, {"pub", "e6"},
    };
    Zul::ByteSeq out;
    for (const auto& [op, arg] : steps)
        batch->zul_invoke(op, Zul::OperationMode::Normal, {arg.begin(), arg.end()}, out);
    batch->zul_flushBatchRequests();
    twoway->zul_ping();  // answered once the batch is dispatched
    EXPECT_FALSE(driver->outsideRead);

    EXPECT_EQ(opsOf(subscribers[0]), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
    EXPECT_EQ(opsOf(subscribers[1]), (std::vector<std::string>{"e2", "e3", "e4"}));
    EXPECT_EQ(opsOf(subscribers[2]), (std::vector<std::string>{"e4", "e5"}));
    // Counted once for the read, all seven, when its dispatch ends: the
    // ping's reply may have left in the same read, just before that.
    TopicMetrics metrics;
    CorvaneTestSupport::pollUntil(
        [&] {
            set_->describe(metrics);
            return metrics.published == 7;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(metrics.published, 7);
}

TEST_F(TopicSubscribersTest, RemoveUnsubscribesTheActiveOneAndTracesWhenNoneMatches) {
    auto a = make("a");
    set_->add(a);
    set_->remove(proxyFor("a"));
    EXPECT_TRUE(a->inactive());
    EXPECT_TRUE(logger_->traces("Topic").empty());

    // The unsubscribed subscriber left the set at once.
    EXPECT_TRUE(lastHandle(a));

    set_->remove(proxyFor("a"));
    EXPECT_EQ(logger_->traces("Topic"), std::vector<std::string>({"test/a: not subscribed."}));
    set_->publish(makeEvent("e"));  // to no one
}

TEST_F(TopicSubscribersTest, SubscriptionsThatChurnWithoutEventsLeaveNothingBehind) {
    // Every round leaves the set as it found it, so each costs the same and
    // nothing piles up while no event is published.
    auto kept = make("kept");
    set_->add(kept);
    for (int round = 0; round < 5000; ++round) {
        auto first = make("churn");
        auto second = make("churn");
        set_->add(first);
        set_->add(second);  // replaces first
        set_->remove(proxyFor("churn"));
        ASSERT_TRUE(lastHandle(first)) << "round " << round;
        ASSERT_TRUE(lastHandle(second)) << "round " << round;
    }
    set_->publish(makeEvent("e"));
    EXPECT_EQ(kept->events().size(), 1u);

    // A failed subscriber is kept for reaping by the next change, not
    // released with the swept ones.
    auto failing = make("failing");
    set_->add(failing);
    failing->fail();
    set_->add(make("other"));
    auto errored = set_->takeErrored();
    ASSERT_EQ(errored.size(), 1u);
    EXPECT_EQ(errored.front().get(), failing.get());
}

TEST_F(TopicSubscribersTest, FailedSubscribersAreSweptToTheErroredListMostRecentSweepFirst) {
    auto a = make("a");
    auto b = make("b");
    auto c = make("c");
    auto d = make("d");
    for (const auto& s : {a, b, c, d}) set_->add(s);

    // Two failures before the same sweep reach the front in list order.
    a->fail();
    c->fail();
    set_->publish(makeEvent("first"));
    EXPECT_TRUE(a->events().empty());
    EXPECT_EQ(b->events().size(), 1u);

    d->fail();
    b->unsubscribe();
    set_->publish(makeEvent("second"));

    auto errored = set_->takeErrored();
    std::vector<Subscriber*> order;
    for (const auto& s : errored) order.push_back(s.get());
    EXPECT_EQ(order, std::vector<Subscriber*>({d.get(), a.get(), c.get()}));
    EXPECT_TRUE(set_->takeErrored().empty());
}

TEST_F(TopicSubscribersTest, PublishingWhileSubscriptionsChurnDeliversOnlyToActiveSubscribers) {
    constexpr int kPublishers = 4;
    constexpr int kEvents = 300;
    constexpr int kChurn = 200;
    auto stable = make("stable");
    set_->add(stable);

    std::vector<std::thread> threads;
    for (int t = 0; t < kPublishers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEvents; ++i) set_->publish(makeEvent("e"));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kChurn; ++i) {
            auto s = make("churn" + std::to_string(i % 5));
            set_->add(s);
            if (i % 3 == 0) s->fail();
            if (i % 2 == 0) set_->remove(proxyFor("churn" + std::to_string(i % 5)));
            if (i % 7 == 0) set_->takeErrored();
        }
    });
    for (auto& th : threads) th.join();

    EXPECT_EQ(stable->events().size(), static_cast<std::size_t>(kPublishers * kEvents));
}

TEST_F(TopicSubscribersTest, TheTopicsDeliveryCountsKeepWhatSubscribersCountedAfterTheyEnd) {
    // Each kind counts on its own counters only; the topic adds them up.
    struct Counting : RecordingSubscriber {
        Counting(const TraceLevelsPtr& levels, const std::string& name, bool viaLink)
            : RecordingSubscriber(levels, name, viaLink), link(viaLink) {}
        void publish(const EventPtr& event) override {
            RecordingSubscriber::publish(event);
            stats().delivered(link);
            if (link) stats().filtered();
        }
        const bool link;
    };
    auto counts = [this] {
        TopicMetrics m;
        set_->describe(m);
        return std::vector<std::int64_t>{m.delivered, m.forwarded, m.filtered};
    };
    ZulUtil::Handle<Counting> plain = new Counting(traceLevels_, "plain", false);
    ZulUtil::Handle<Counting> link = new Counting(traceLevels_, "link", true);
    set_->add(plain);
    set_->add(link);
    for (int i = 0; i < 3; ++i) set_->publish(makeEvent("e"));
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{3, 3, 3}));

    // The plain subscriber ends: what it counted stays the topic's.
    set_->remove(proxyFor("plain"));
    set_->publish(makeEvent("e"));
    ASSERT_TRUE(lastHandle(plain));
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{3, 4, 4}));
    set_->add(make("again"));  // a new subscriber adds only its own counts
    set_->publish(makeEvent("e"));
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{3, 5, 5}));
}
