// The delivery proxy's queueing, single deliverer, waiting for room,
// bounds and kept failure, with a recording delivery target; and the cost
// reading of directly published events.

#include <Zul/LocalException.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>

#include "DeliveryQueue.h"
#include "Event.h"
#include "MemoryBudget.h"
#include "QueueFullException.h"
#include "ServiceTestSupport.h"

using namespace Corvane;
using CorvaneTest::waitUntil;

namespace {

EventPtr makeEvent(const std::string& op, std::int32_t cost = 0) {
    return Event::create(false, cost, op, Zul::OperationMode::Normal, {}, {});
}

// A delivery target that records each delivery with its thread, can hold
// the delivery of one chosen event until released, can fail on one chosen
// event with a given action, and can have no room (as a connection whose
// outgoing buffer is full) until room is made.
class RecordingProxy : public DeliveryQueue {
public:
    explicit RecordingProxy(const DeliverySettings& settings = {}) : DeliveryQueue(settings) {}
    RecordingProxy(const MemoryBudgetPtr& memory, const std::string& holder)
        : DeliveryQueue(SharedDeliverySettingsPtr(new SharedDeliverySettings(DeliverySettings())), memory),
          holder_(holder) {}
    ~RecordingProxy() override {
        closeMemoryAccount();
        if (destroyed_) *destroyed_ = true;
    }

    struct Delivery {
        std::string op;
        std::thread::id thread;
    };

    Zul::ObjectPrx target() const override { return Zul::ObjectPrx(); }
    std::string memoryHolderName() const override { return holder_; }

    void holdOn(const std::string& op) {
        Lock sync(monitor_.mutex);
        holdOp_ = op;
    }
    void failOn(const std::string& op, std::function<void()> fail) {
        Lock sync(monitor_.mutex);
        failOp_ = op;
        fail_ = std::move(fail);
    }
    bool waitUntilHeld() const {
        Lock sync(monitor_.mutex);
        return waitUntil(monitor_, sync, [&] { return held_; });
    }
    void release() {
        Lock sync(monitor_.mutex);
        holdOp_.clear();
        monitor_.changed.notifyAll();
    }
    std::vector<Delivery> deliveries() const {
        Lock sync(monitor_.mutex);
        return deliveries_;
    }
    void setFull() {
        Lock sync(monitor_.mutex);
        full_ = true;
    }
    // The next `n` refusals report room again before they return, as a
    // connection does whose reactor wrote its buffer out meanwhile.
    void roomReturnsDuringRefusal(int n) {
        Lock sync(monitor_.mutex);
        roomDuringRefusal_ = n;
    }
    // Sets `*flag` when the proxy is destroyed.
    void flagDestruction(bool* flag) { destroyed_ = flag; }
    // Hands `events` back as never written (DeliveryQueue::holdAgain);
    // returns the ops of those the queue did not take.
    std::vector<std::string> handBack(const std::vector<std::string>& events) {
        std::vector<Entry> entries;
        for (const auto& op : events) entries.push_back(Entry{makeEvent(op), nullptr});
        std::vector<std::string> refused;
        for (const Entry& e : holdAgain(std::move(entries))) refused.push_back(e.event->op);
        return refused;
    }
    using DeliveryQueue::deliverQueued;
    // Ends the full state and calls the kept callback, as a connection
    // does once it has written enough, on this thread.
    void makeRoom() {
        std::function<void()> onSpace;
        {
            Lock sync(monitor_.mutex);
            full_ = false;
            onSpace.swap(onSpace_);
        }
        if (onSpace) onSpace();
    }

protected:
    bool deliver(const EventPtr& event, DeliveryTally*, const std::function<void()>& onSpace) override {
        std::function<void()> fail;
        bool roomNow = false;
        {
            Lock sync(monitor_.mutex);
            if (full_ && roomDuringRefusal_ > 0) {
                --roomDuringRefusal_;
                full_ = false;
                roomNow = true;
            } else if (full_) {
                onSpace_ = onSpace;
                return false;
            }
        }
        if (roomNow) {
            onSpace();  // the deliverer is still busy with this refusal
            return false;
        }
        {
            Lock sync(monitor_.mutex);
            deliveries_.push_back({event->op, std::this_thread::get_id()});
            if (event->op == holdOp_) {
                held_ = true;
                monitor_.changed.notifyAll();
                waitUntil(monitor_, sync, [&] { return holdOp_ != event->op; });
            }
            if (event->op == failOp_) fail = fail_;
        }
        if (fail) fail();
        return true;
    }

private:
    using Lock = ZulUtil::Mutex::Lock;
    mutable CorvaneTest::Monitor monitor_;
    std::vector<Delivery> deliveries_;
    std::string holdOp_;
    bool held_ = false;
    std::string failOp_;
    std::function<void()> fail_;
    bool full_ = false;
    int roomDuringRefusal_ = 0;
    std::function<void()> onSpace_;
    bool* destroyed_ = nullptr;
    const std::string holder_;
};
using RecordingProxyPtr = ZulUtil::Handle<RecordingProxy>;

std::vector<std::string> ops(const std::vector<RecordingProxy::Delivery>& deliveries) {
    std::vector<std::string> result;
    for (const auto& d : deliveries) result.push_back(d.op);
    return result;
}

}  // namespace

TEST(DeliveryQueueTest, PublishOnAnIdleProxyDeliversInTheCallingThreadBeforeItReturns) {
    RecordingProxyPtr proxy = new RecordingProxy;
    proxy->publish(makeEvent("a"));
    auto d = proxy->deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].thread, std::this_thread::get_id());
}

TEST(DeliveryQueueTest, EventsPublishedDuringADeliveryAreDeliveredInOrderByTheDeliverer) {
    RecordingProxyPtr proxy = new RecordingProxy;
    proxy->holdOn("a");
    std::thread deliverer([&] { proxy->publish(makeEvent("a")); });
    ASSERT_TRUE(proxy->waitUntilHeld());

    // These only queue: the call returns while "a" is still being delivered.
    proxy->publish(makeEvent("b"));
    proxy->publish(makeEvent("c"));
    EXPECT_EQ(ops(proxy->deliveries()), std::vector<std::string>({"a"}));

    proxy->release();
    deliverer.join();
    auto d = proxy->deliveries();
    EXPECT_EQ(ops(d), std::vector<std::string>({"a", "b", "c"}));
    for (const auto& x : d) EXPECT_EQ(x.thread, d[0].thread);
    EXPECT_NE(d[0].thread, std::this_thread::get_id());
}

TEST(DeliveryQueueTest, FirstFailureDropsTheRestOfTheRunAndIsRaisedAgainToEveryLaterPublish) {
    RecordingProxyPtr proxy = new RecordingProxy;
    proxy->holdOn("a");
    proxy->failOn("b", [] { throw Zul::ConnectionLostException(__FILE__, __LINE__, 0); });

    std::string delivererFailure;
    std::thread deliverer([&] {
        try {
            proxy->publish(makeEvent("a"));
        } catch (const Zul::ConnectionLostException& ex) {
            delivererFailure = ex.toString();
        }
    });
    ASSERT_TRUE(proxy->waitUntilHeld());
    proxy->publish(makeEvent("b"));
    proxy->publish(makeEvent("c"));
    proxy->release();
    deliverer.join();

    ASSERT_FALSE(delivererFailure.empty());
    // "c" was taken with "b" and is never delivered.
    EXPECT_EQ(ops(proxy->deliveries()), std::vector<std::string>({"a", "b"}));

    // Every later publish raises the same failure at once and queues nothing.
    for (int i = 0; i < 2; ++i) {
        try {
            proxy->publish(makeEvent("d"));
            FAIL() << "a failed proxy accepted an event";
        } catch (const Zul::ConnectionLostException& ex) {
            EXPECT_EQ(ex.toString(), delivererFailure);
        }
    }
    EXPECT_EQ(ops(proxy->deliveries()), std::vector<std::string>({"a", "b"}));
}

TEST(DeliveryQueueTest, AFailureOutsideTheMiddlewareNeverLeavesTheProxyBusy) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string expectedText;
    };
    const std::vector<Case> cases = {
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, "bad_alloc"},
        {"std::runtime_error", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"not an exception", [] { throw 42; }, "unknown failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProxyPtr proxy = new RecordingProxy;
        proxy->failOn("a", c.fail);
        // The failure reaches the caller as a middleware failure, so that
        // the subscriber turns it into its state ...
        try {
            proxy->publish(makeEvent("a"));
            FAIL() << "the failure was swallowed";
        } catch (const Zul::UnknownException& ex) {
            EXPECT_NE(ex.unknown.find(c.expectedText), std::string::npos) << ex.unknown;
        }
        // ... and the proxy counts as failed: a later publish, from another
        // thread too, raises at once instead of queueing behind a deliverer
        // that no longer exists.
        std::thread other([&] { EXPECT_THROW(proxy->publish(makeEvent("b")), Zul::UnknownException); });
        other.join();
        EXPECT_EQ(ops(proxy->deliveries()), std::vector<std::string>({"a"}));
    }
}

TEST(DeliveryQueueTest, ConcurrentPublishersEachHaveEveryEventDeliveredOnceInTheirOrder) {
    RecordingProxyPtr proxy = new RecordingProxy;
    constexpr int kThreads = 8;
    constexpr int kEvents = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEvents; ++i) {
                proxy->publish(makeEvent(std::to_string(t) + ":" + std::to_string(i)));
            }
        });
    }
    for (auto& th : threads) th.join();

    auto d = proxy->deliveries();
    ASSERT_EQ(d.size(), static_cast<std::size_t>(kThreads * kEvents));
    std::vector<int> next(kThreads, 0);
    for (const auto& x : d) {
        auto colon = x.op.find(':');
        int t = std::stoi(x.op.substr(0, colon));
        int i = std::stoi(x.op.substr(colon + 1));
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
    }
}

TEST(DeliveryQueueTest, ATargetWithoutRoomKeepsEventsQueuedUntilItHasRoomAndThenGetsThemInOrder) {
    RecordingProxyPtr proxy = new RecordingProxy;
    proxy->publish(makeEvent("a"));
    proxy->setFull();
    // Publishing never waits for the target: these return at once, queued.
    for (const char* op : {"b", "c", "d"}) proxy->publish(makeEvent(op));
    EXPECT_EQ(ops(proxy->deliveries()), std::vector<std::string>({"a"}));
    EXPECT_EQ(proxy->queuedEvents(), 3u);
    EXPECT_GT(proxy->queuedBytes(), 0u);

    // Room comes back: the thread that reports it delivers the backlog.
    std::thread io([&] { proxy->makeRoom(); });
    io.join();
    auto d = proxy->deliveries();
    EXPECT_EQ(ops(d), std::vector<std::string>({"a", "b", "c", "d"}));
    EXPECT_NE(d.back().thread, std::this_thread::get_id());
    EXPECT_EQ(proxy->queuedEvents(), 0u);
    EXPECT_EQ(proxy->queuedBytes(), 0u);

    proxy->publish(makeEvent("e"));
    EXPECT_EQ(ops(proxy->deliveries()).back(), "e");
}

TEST(DeliveryQueueTest, EventsHandedBackGoAheadOfTheQueueInTheirOrderWithinItsBounds) {
    // Into an idle queue: at the front, delivered with what comes next.
    {
        RecordingProxyPtr proxy = new RecordingProxy;
        proxy->publish(makeEvent("a"));
        proxy->setFull();
        proxy->publish(makeEvent("b"));
        EXPECT_TRUE(proxy->handBack({"a"}).empty());
        EXPECT_EQ(proxy->queuedEvents(), 2u);
        proxy->makeRoom();
        EXPECT_EQ(ops(proxy->deliveries()), std::vector<std::string>({"a", "a", "b"}));
        // Into an empty idle queue: delivered once asked to.
        EXPECT_TRUE(proxy->handBack({"c"}).empty());
        proxy->deliverQueued();
        EXPECT_EQ(ops(proxy->deliveries()).back(), "c");
    }
    // While a delivery runs: beside the queue, then in front of it once the
    // run ends; what a later call hands back was handed over before.
    {
        RecordingProxyPtr proxy = new RecordingProxy;
        proxy->holdOn("x");
        std::thread deliverer([&] { proxy->publish(makeEvent("x")); });
        ASSERT_TRUE(proxy->waitUntilHeld());
        proxy->publish(makeEvent("y"));
        EXPECT_TRUE(proxy->handBack({"w"}).empty());
        EXPECT_TRUE(proxy->handBack({"u", "v"}).empty());
        EXPECT_EQ(proxy->queuedEvents(), 4u);
        proxy->release();
        deliverer.join();
        EXPECT_EQ(ops(proxy->deliveries()), std::vector<std::string>({"x", "u", "v", "w", "y"}));
        EXPECT_EQ(proxy->queuedEvents(), 0u);
    }
    // Beyond the bounds the oldest stay, whether the newer events came
    // before or after: queued ones give way to those handed back, the
    // newest first, and what still does not fit is the newest of those.
    struct Case {
        std::size_t bound;
        std::vector<std::string> lost;  // newest queued first, then the newest handed back
        std::vector<std::string> delivered;
    };
    const Case cases[] = {
        {4, {"n2"}, {"o1", "o2", "o3", "n1"}},
        {3, {"n2", "n1"}, {"o1", "o2", "o3"}},
        {2, {"n2", "n1", "o3"}, {"o1", "o2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("a bound of " + std::to_string(c.bound));
        DeliverySettings bounds;
        bounds.queueMaxEvents = c.bound;
        RecordingProxyPtr proxy = new RecordingProxy(bounds);
        proxy->setFull();
        proxy->publish(makeEvent("n1"));
        proxy->publish(makeEvent("n2"));
        EXPECT_EQ(proxy->handBack({"o1", "o2", "o3"}), c.lost);
        EXPECT_EQ(proxy->queuedEvents(), c.delivered.size());
        proxy->makeRoom();
        EXPECT_EQ(ops(proxy->deliveries()), c.delivered);
        EXPECT_EQ(proxy->queuedBytes(), 0u);
    }
}

TEST(DeliveryQueueTest, RoomThatComesBackWhileTheDelivererIsBusyIsUsedAtOnce) {
    // The connection refuses an event and reports room again before the
    // deliverer has taken the proxy's lock back: the deliverer tries again
    // instead of waiting for a call-back that already came, for the one
    // event of an idle proxy and within a backlog; afterwards the proxy
    // holds no reference to itself and goes with its last handle.
    for (const bool backlog : {false, true}) {
        SCOPED_TRACE(backlog ? "backlog" : "idle");
        bool destroyed = false;
        {
            RecordingProxyPtr proxy = new RecordingProxy;
            proxy->flagDestruction(&destroyed);
            std::vector<std::string> expected;
            if (!backlog) {
                proxy->setFull();
                proxy->roomReturnsDuringRefusal(1);
                proxy->publish(makeEvent("a"));
                expected = {"a"};
            } else {
                proxy->holdOn("x");
                std::thread deliverer([&] { proxy->publish(makeEvent("x")); });
                ASSERT_TRUE(proxy->waitUntilHeld());
                for (const char* op : {"b", "c", "d"}) proxy->publish(makeEvent(op));
                proxy->setFull();
                proxy->roomReturnsDuringRefusal(1);
                proxy->release();
                deliverer.join();
                expected = {"x", "b", "c", "d"};
            }
            EXPECT_EQ(ops(proxy->deliveries()), expected);
            EXPECT_EQ(proxy->queuedEvents(), 0u);
            proxy->publish(makeEvent("e"));  // not waiting for room
            EXPECT_EQ(ops(proxy->deliveries()).back(), "e");
        }
        EXPECT_TRUE(destroyed);
    }
}

TEST(DeliveryQueueTest, AQueueBeyondItsBoundsFailsTheProxyWithoutDeliveringItsBacklog) {
    struct Case {
        const char* name;
        DeliverySettings settings;
        int accepted;  // events queued before the overflow
    };
    DeliverySettings byEvents;
    byEvents.queueMaxEvents = 3;
    DeliverySettings byBytes;
    byBytes.queueMaxBytes = 2 * eventFootprint(*makeEvent("x")) + 1;
    for (const Case& c : {Case{"events", byEvents, 3}, Case{"bytes", byBytes, 2}}) {
        SCOPED_TRACE(c.name);
        RecordingProxyPtr proxy = new RecordingProxy(c.settings);
        proxy->setFull();
        for (int i = 0; i < c.accepted; ++i) proxy->publish(makeEvent("x"));
        try {
            proxy->publish(makeEvent("x"));
            FAIL() << "the queue grew beyond its bounds";
        } catch (const QueueFullException& ex) {
            EXPECT_NE(ex.reason.find("Corvane.Delivery.QueueMax"), std::string::npos) << ex.reason;
        }
        EXPECT_EQ(proxy->queuedEvents(), 0u);  // the backlog is released
        EXPECT_THROW(proxy->publish(makeEvent("y")), QueueFullException);
        proxy->makeRoom();
        EXPECT_TRUE(proxy->deliveries().empty());
    }
}

TEST(DeliveryQueueTest, EachEventIsCountedOnceForItsSubscriberAsHandedOverOrLost) {
    // Two subscribers share the proxy; each event counts for the one that
    // gave it.
    DeliveryTallyPtr first = new DeliveryTally;
    DeliveryTallyPtr second = new DeliveryTally;
    auto counts = [&] {
        return std::vector<std::int64_t>{first->handedCount(), first->lostCount(), second->handedCount(),
                                         second->lostCount()};
    };

    RecordingProxyPtr idle = new RecordingProxy;
    idle->publish(makeEvent("a"), first);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 0, 0, 0}));

    // Queued events are not delivered yet; when a delivery fails, the
    // failing event and those behind it are lost.
    RecordingProxyPtr failing = new RecordingProxy;
    failing->setFull();
    failing->failOn("c", [] { throw Zul::ConnectionLostException(__FILE__, __LINE__, 0); });
    first = new DeliveryTally;
    second = new DeliveryTally;
    failing->publish(makeEvent("a"), first);
    failing->publish(makeEvent("b"), second);
    failing->publish(makeEvent("c"), first);
    failing->publish(makeEvent("d"), second);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{0, 0, 0, 0}));
    failing->makeRoom();
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_THROW(failing->publish(makeEvent("e"), first), Zul::ConnectionLostException);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 2, 1, 1}));

    // An overflow loses what was queued and the event that did not fit.
    DeliverySettings three;
    three.queueMaxEvents = 3;
    RecordingProxyPtr full = new RecordingProxy(three);
    full->setFull();
    first = new DeliveryTally;
    second = new DeliveryTally;
    full->publish(makeEvent("a"), first);
    full->publish(makeEvent("b"), second);
    full->publish(makeEvent("c"), second);
    EXPECT_THROW(full->publish(makeEvent("d"), first), QueueFullException);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{0, 2, 0, 2}));
    full->makeRoom();
    EXPECT_TRUE(full->deliveries().empty());
}

TEST(DeliveryQueueTest, AtTheServiceMemoryBoundTheLargestQueueFailsAndTheOthersQueueOn) {
    const std::size_t footprint = eventFootprint(*makeEvent("x"));
    CorvaneTest::CapturingLoggerPtr logger = new CorvaneTest::CapturingLogger;
    MemoryBudgetPtr budget = new MemoryBudget(5 * footprint, "Corvane.Delivery.MemoryMax", logger);
    RecordingProxyPtr large = new RecordingProxy(budget, "subscriber large");
    RecordingProxyPtr small = new RecordingProxy(budget, "subscriber small");
    large->setFull();
    small->setFull();
    // Each proxy's first event is refused by its full target and queued.
    for (int i = 0; i < 3; ++i) large->publish(makeEvent("x"));
    for (int i = 0; i < 2; ++i) small->publish(makeEvent("x"));
    EXPECT_EQ(budget->usedBytes(), 5 * footprint);

    small->publish(makeEvent("x"));
    EXPECT_EQ(small->queuedEvents(), 3u);
    EXPECT_EQ(large->queuedEvents(), 0u);
    EXPECT_EQ(budget->usedBytes(), 3 * footprint);
    try {
        large->publish(makeEvent("y"));
        FAIL() << "the largest queue kept its events";
    } catch (const QueueFullException& ex) {
        EXPECT_NE(ex.reason.find("Corvane.Delivery.MemoryMax"), std::string::npos) << ex.reason;
    }
    ASSERT_EQ(logger->warnings().size(), 1u);
    EXPECT_NE(logger->warnings()[0].find("subscriber large holds the most"), std::string::npos);

    // Released memory is the budget's again once the events leave.
    small->makeRoom();
    EXPECT_EQ(small->deliveries().size(), 3u);
    EXPECT_EQ(budget->usedBytes(), 0u);
    // The failed proxy's target calls back at last, as a connection does
    // once it closes: the proxy lets go of itself.
    large->makeRoom();
}

TEST(DeliveryQueueTest, AProxyThatHoldsTheMostGivesItsOwnMemoryBack) {
    const std::size_t footprint = eventFootprint(*makeEvent("x"));
    CorvaneTest::CapturingLoggerPtr logger = new CorvaneTest::CapturingLogger;
    MemoryBudgetPtr budget = new MemoryBudget(2 * footprint, "S.Delivery.MemoryMax", logger);
    RecordingProxyPtr only = new RecordingProxy(budget, "subscriber only");
    only->setFull();
    only->publish(makeEvent("x"));
    only->publish(makeEvent("x"));
    EXPECT_THROW(only->publish(makeEvent("x")), QueueFullException);
    EXPECT_EQ(budget->usedBytes(), 0u);
    EXPECT_EQ(only->queuedEvents(), 0u);
    only->makeRoom();
}

TEST(EventMemoryTest, AnEventCountsWhatTheHeapGivesItNotOnlyItsBytes) {
    // The bytes of its operation, parameters and context are only part of
    // it: block rounding, the context's nodes and long texts add to it.
    const std::string longText(100, 'k');
    struct Case {
        const char* name;
        std::size_t data;
        Zul::Context context;
    };
    const std::vector<Case> cases = {
        {"small", 16, {}},
        {"rounded up to its block", 1100, {}},
        {"beyond the blocks", 4096, {}},
        {"with a context", 16, {{"cost", "1"}, {longText, longText}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string op(40, 'o');
        EventPtr e = Event::create(false, 0, op, Zul::OperationMode::Normal, Zul::ByteSeq(c.data, 1), c.context);
        std::size_t bytes = op.size() + c.data;
        for (const auto& [k, v] : c.context) bytes += k.size() + v.size();
        EXPECT_GT(e->memory(), bytes + sizeof(Event) + e->deliveryHead().size());
        EXPECT_LT(e->memory(), 2 * (bytes + sizeof(Event) + e->deliveryHead().size()) + 512);
        EXPECT_EQ(eventFootprint(*e), e->memory() + sizeof(DeliveryQueue::Entry));
    }
    EventPtr rounded = Event::create(false, 0, "op", Zul::OperationMode::Normal, Zul::ByteSeq(1100, 1), {});
    EXPECT_EQ(rounded->memory(), 2048u);
}

TEST(EventCostTest, CostTextsReadAsSignedDecimalsThatSaturateAtTheIntegerRange) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"5", 5},
        {"-3", -3},
        {"+8", 8},
        {"  12", 12},
        {"\t-4", -4},
        {"7abc", 7},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {" - 5", 0},
        {"2147483647", kMax},
        {"2147483648", kMax},
        {"99999999999999999999999", kMax},
        {"-2147483648", kMin},
        {"-2147483649", kMin},
        {"-99999999999999999999999", kMin},
        {"000000000000000000000042", 42},
    };
    for (const auto& [text, cost] : cases) EXPECT_EQ(parseCost(text), cost) << '"' << text << '"';

    EXPECT_EQ(costFromContext({{"cost", "9"}, {"other", "1"}}), 9);
    EXPECT_EQ(costFromContext({{"other", "1"}}), 0);
}
