// The client library's helpers against a real service: a Subscription
// that subscribes again after the service restarted or its topic was
// destroyed, refuses an adapter that could not receive events, and
// unsubscribes at its end; a Publisher whose close() delivers what the
// batched form had queued.
#include <Corvane/Publisher.h>
#include <Corvane/Subscription.h>
#include <Corvane/Subscriptions.h>

#include <mutex>
#include <thread>

#include "e2e/E2EFixture.h"

namespace CorvaneE2E {
namespace {

using Corvane::SubscriptionState;

// The states a subscription reported, in order; any thread.
class StateLog {
public:
    // The returned function keeps a pointer to this log, so the log must outlive the subscription
    // that calls it. The tests declare the log first, which destroys it last.
    std::function<void(SubscriptionState, const std::string&)> callback() {
        return [this](SubscriptionState s, const std::string&) {
            std::lock_guard lock(mutex_);
            states_.push_back(s);
        };
    }
    // Returns a copy made under the lock, so a test can examine it while further states are still
    // being reported.
    std::vector<SubscriptionState> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SubscriptionState> states_;
};

class SubscriptionTest : public E2ETest {
protected:
    void SetUp() override {
        host_ = makeHost("service");
        host_->start();
        manager_ = client_.manager(*host_);
    }

    // Publishes one event on `topic` every 50 ms, each confirmed as taken in
    // by the service, until `subscriber` has `count` events or `deadline`
    // passed; true when it has them.
    bool publishUntil(const std::string& topic, const CountingSubscriber& subscriber, std::size_t count,
                      std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        // Starts over in each call, so the first event of every call carries 1. A second call on
        // the same topic repeats numbers, and its caller should compare counts, not sequences.
        std::uint32_t sequence = 0;
        while (std::chrono::steady_clock::now() < end) {
            try {
                // The topic is looked up afresh on each pass, so one that was missing, or was
                // destroyed and made again, is found on a later pass without any help from the
                // caller.
                Zul::ObjectPrx publisher = manager_->retrieveTopic(topic)->getPublisher()->zul_oneway();
                publish(publisher, "tick", makePayload(1, ++sequence));
                drain(publisher);
            } catch (const Zul::LocalException&) {
                // the service is still coming up
            } catch (const Corvane::NoSuchTopic&) {
                // the subscription has not made it again yet
            }
            // This wait also paces the loop. It is reached after a caught exception too, so a
            // service that is still down is tried about every 50 ms and not in a tight spin.
            if (subscriber.waitForCount(count, std::chrono::milliseconds(50))) return true;
        }
        // A last look for an event that came in just as the time ran out. With a deadline of zero
        // the loop is never entered and this line alone decides.
        return subscriber.count() >= count;
    }

    // Asks the service through the topic's "subscriptions" facet, so the answer does not rest on
    // the state that the Subscription object itself reports.
    bool isSubscribed(const Corvane::Subscription& subscription) {
        auto facet = Corvane::TopicSubscriptionsPrx::uncheckedCast(subscription.topic()->zul_facet("subscriptions"));
        return facet->isSubscribed(subscription.subscriber());
    }

    // Set in SetUp before each test body runs; this class never deletes it.
    TessaryProcess* host_ = nullptr;
    Corvane::TopicManagerPrx manager_;
};

TEST_F(SubscriptionTest, ARestartedServiceDeliversAgainWithinTwoSecondsWithNoUserCode) {
    StateLog log;
    CountingSubscriberPtr servant = new CountingSubscriber;
    Corvane::SubscriptionOptions options;
    options.onStateChange = log.callback();
    Corvane::Subscription subscription(manager_, "feed", servant, options);
    ASSERT_TRUE(publishUntil("feed", *servant, 1, kDeliveryDeadline)) << logOf(*host_);

    host_->stop();
    host_->start();  // same ports, same database: the topic is back, the subscription is not
    // The target is computed after the restart, from what the servant already has: with 3 events
    // counted it is 4, so earlier events cannot satisfy it. The two seconds begin once start() has
    // returned.
    EXPECT_TRUE(publishUntil("feed", *servant, servant->count() + 1, std::chrono::seconds(2))) << logOf(*host_);
    EXPECT_EQ(subscription.state(), SubscriptionState::Subscribed);
    const auto states = log.states();
    // The shortest accepted history is Subscribed, Lost, Subscribed. Longer ones pass as well,
    // since only the two ends and a Lost somewhere are checked. Stopping here on a short list also
    // keeps front() and back() from being called on an empty vector.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), SubscriptionState::Subscribed);
    EXPECT_NE(std::find(states.begin(), states.end(), SubscriptionState::Lost), states.end());
    EXPECT_EQ(states.back(), SubscriptionState::Subscribed);
}

TEST_F(SubscriptionTest, ADestroyedTopicIsMadeAgainAndSubscribedAgain) {
    CountingSubscriberPtr servant = new CountingSubscriber;
    Corvane::Subscription subscription(manager_, "feed", servant);
    // Destroyed through the manager, without telling the subscription. Nothing in this test
    // creates the topic again, and publishUntil only retrieves it, so events can arrive only once
    // the subscription has made it anew.
    manager_->retrieveTopic("feed")->destroy();
    EXPECT_TRUE(publishUntil("feed", *servant, 1, kDeliveryDeadline)) << logOf(*host_);
    EXPECT_TRUE(isSubscribed(subscription));
}

TEST_F(SubscriptionTest, ACallbackReceivesRawEventsAndTheEndUnsubscribes) {
    // The event callback captures these locals by reference. They are declared before the
    // subscription so that they are still alive while it is being destroyed, also when an
    // assertion leaves the test early.
    std::mutex mutex;
    std::vector<Corvane::ReceivedEvent> received;
    std::condition_variable arrived;
    StateLog log;
    Corvane::SubscriptionOptions options;
    options.qos = batchQoS();
    options.onStateChange = log.callback();
    auto subscription = std::make_unique<Corvane::Subscription>(
        manager_, "raw",
        [&](const Corvane::ReceivedEvent& e) {
            std::lock_guard lock(mutex);
            received.push_back(e);
            arrived.notify_all();
        },
        options);
    const Zul::ObjectPrx publisher = subscription->topic()->getPublisher()->zul_oneway();
    publish(publisher, "tick", makePayload(7, 1), {{"cost", "2"}});
    {
        // The predicate is tested before the first sleep, so an event that arrived earlier is not
        // missed. A timeout leaves the test before received[0] is touched, and the block gives the
        // mutex back before the subscription is ended below.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, kDeliveryDeadline, [&] { return !received.empty(); }));
        EXPECT_EQ(received[0].operation, "tick");
        EXPECT_EQ(readPayload(received[0].params), std::make_pair(7u, 1u));
        EXPECT_EQ(received[0].context.at("cost"), "2");
    }
    // Both proxies are copied out because the subscription is gone after reset(), yet the service
    // must still be asked about it. The check before the reset shows that the later false is a
    // change.
    const Corvane::TopicPrx topic = subscription->topic();
    const Zul::ObjectPrx subscriber = subscription->subscriber();
    EXPECT_TRUE(isSubscribed(*subscription));
    subscription.reset();
    EXPECT_FALSE(
        Corvane::TopicSubscriptionsPrx::uncheckedCast(topic->zul_facet("subscriptions"))->isSubscribed(subscriber));
    // The whole list is compared, so a Lost or a second Subscribed during this undisturbed run
    // would fail the test.
    EXPECT_EQ(log.states(), (std::vector<SubscriptionState>{SubscriptionState::Subscribed, SubscriptionState::Closed}));
}

TEST_F(SubscriptionTest, AnAdapterThatCouldNotReceiveEventsIsRefusedAtSubscribe) {
    const Zul::CommunicatorPtr& communicator = client_.communicator();
    struct Case {
        const char* name;
        Zul::ObjectAdapterPtr adapter;
        const char* says;
    };
    // Activated on purpose: each case lacks one thing only. This adapter is active without
    // endpoints, while the other has an endpoint but was never activated.
    auto noEndpoints = communicator->createObjectAdapter("NoEndpoints");
    noEndpoints->activate();
    const std::vector<Case> cases = {
        {"not activated", communicator->createObjectAdapterWithEndpoints("Idle", "tcp://127.0.0.1:0"), "is not active"},
        {"no endpoints", noEndpoints, "has no endpoints"},
    };
    for (const Case& c : cases) {
        Corvane::SubscriptionOptions options;
        options.adapter = c.adapter;
        try {
            Corvane::Subscription subscription(manager_, "feed", new CountingSubscriber, options);
            // Reached only when the constructor did not throw. The failure is recorded without
            // leaving the loop, so the remaining case still runs.
            ADD_FAILURE() << c.name << ": subscribed";
        } catch (const ZulUtil::IllegalArgumentException& ex) {
            // The text is matched as well as the type, so an adapter refused for the wrong reason
            // does not pass.
            EXPECT_NE(ex.message().find(c.says), std::string::npos) << c.name << ": " << ex.message();
        }
    }
}

TEST_F(SubscriptionTest, ClosingAPublisherDeliversWhatEachFormQueued) {
    // No flush timer: only close() sends the batched events.
    ServiceClient publisherSide(std::map<std::string, std::string>{{"Corvane.Publisher.FlushInterval", "0"}});
    const Corvane::TopicManagerPrx manager = publisherSide.manager(*host_);
    for (Corvane::Delivery delivery : {Corvane::Delivery::Oneway, Corvane::Delivery::Batched}) {
        // Each form has a topic of its own, so events of the first round cannot be counted in the
        // second.
        const std::string topic = std::string("closing-") + Corvane::toString(delivery);
        CountingSubscriberPtr servant = new CountingSubscriber;
        Corvane::Subscription subscription(manager_, topic, servant);
        Corvane::Publisher<Zul::ObjectPrx> publisher(manager, topic, delivery);
        constexpr std::uint32_t kEvents = 200;
        Zul::ByteSeq unused;
        for (std::uint32_t n = 0; n < kEvents; ++n) {
            publisher->zul_invoke("tick", Zul::OperationMode::Normal, makePayload(0, n), unused);
        }
        publisher.close();
        EXPECT_TRUE(servant->waitForCount(kEvents, kDeliveryDeadline)) << topic << ": " << servant->count();
        // The count alone would accept one event lost and another delivered twice. This looks at
        // the events themselves, from one publisher numbered 0 to 199.
        EXPECT_EQ(checkOncePerPublisherInOrder(servant->events(), 1, kEvents), "") << topic;
    }
}

TEST_F(SubscriptionTest, ADatagramPublisherReachesTheSubscribers) {
    CountingSubscriberPtr servant = new CountingSubscriber;
    Corvane::Subscription subscription(manager_, "datagrams", servant);
    Corvane::Publisher<Zul::ObjectPrx> publisher(manager_, "datagrams", Corvane::Delivery::Datagram);
    Zul::ByteSeq unused;
    // Datagrams may be lost: send until one arrives, within a bound.
    for (std::uint32_t n = 1; n <= 100 && !servant->waitForCount(1, std::chrono::milliseconds(100)); ++n) {
        // The loop condition waits up to 100 ms before each send, so at most 100 datagrams go out
        // over roughly 10 seconds, and sending stops once one has arrived.
        publisher->zul_invoke("tick", Zul::OperationMode::Normal, makePayload(1, n), unused);
    }
    EXPECT_GE(servant->count(), 1u);
}

}  // namespace
}  // namespace CorvaneE2E
