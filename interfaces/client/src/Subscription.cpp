/*
 * Subscribes a servant to a topic, then keeps the subscription alive from a background thread.
 * Construction has two steps: Impl takes its settings, then start() finds the topic, puts the
 * servant on an adapter, subscribes and launches the checker. The checker asks the topic at each
 * interval and, when needed, finds the topic and subscribes again with the same proxy. All
 * outcomes pass through setState(), which filters repeats and calls the application outside the
 * lock. close() joins the checker before it unsubscribes, so no check can subscribe again behind
 * it.
 */
#include <Corvane/Subscription.h>
#include <Corvane/Subscriptions.h>
#include <Corvane/TopicLookup.h>
#include <Zul/Communicator.h>
#include <Zul/Current.h>
#include <Zul/LocalException.h>
#include <Zul/Properties.h>
#include <Zul/UserException.h>
#include <ZulUtil/Exception.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace Corvane {

const char* toString(SubscriptionState state) {
    switch (state) {
        case SubscriptionState::Subscribed:
            return "subscribed";
        case SubscriptionState::Lost:
            return "lost";
        case SubscriptionState::Closed:
            return "closed";
    }
    // Reached only for a value that is none of the enumerators, such as one cast from an integer.
    return "closed";
}

namespace {

// Asked first at each check; subscribedAt() falls back to a ping when the topic has no such facet.
constexpr const char* kFacet = "subscriptions";

// The servant of a subscription made with a callback: every request is an
// event, handed over undecoded.
class CallbackSubscriber : public Zul::Blobject {
public:
    explicit CallbackSubscriber(std::function<void(const ReceivedEvent&)> onEvent) : onEvent_(std::move(onEvent)) {}

    // The out-parameters stay untouched, as an event has no result to send back. Nothing here
    // serializes calls, so the callback must cope with several threads by itself.
    bool zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq&, const Zul::Current& current) override {
        onEvent_(ReceivedEvent{current.operation, current.mode, inParams, current.ctx});
        return true;
    }
    // An event from the wire is copied once, into the event handed over.
    bool zul_invokeSpan(std::span<const Zul::Byte> inParams, Zul::ByteSeq&, const Zul::Current& current) override {
        onEvent_(ReceivedEvent{current.operation, current.mode, Zul::ByteSeq(inParams.begin(), inParams.end()),
                               current.ctx});
        return true;
    }

private:
    const std::function<void(const ReceivedEvent&)> onEvent_;
};

// Draws 64 random bits and writes them as 16 hex digits with leading zeros: a draw of 255 gives
// "subscription-00000000000000ff". That is 29 characters and the terminating null, so it fits the
// buffer of 40.
std::string uniqueName() {
    std::random_device random;
    std::uniform_int_distribution<unsigned long long> draw;
    char text[40];
    std::snprintf(text, sizeof text, "subscription-%016llx", draw(random));
    return text;
}

// Prefers the middleware's own message and falls back to what() for other exceptions.
std::string describe(const std::exception& ex) {
    if (const auto* zul = dynamic_cast<const ZulUtil::Exception*>(&ex)) return zul->message();
    return ex.what();
}

}  // namespace

// The subscription's state and its checker thread. The owning thread runs
// start() and close(); between them the checker thread alone changes the
// subscription, so the state callbacks never run concurrently. mutex_
// guards what state(), topic() and the checker's wait read.
class Subscription::Impl {
public:
    Impl(const TopicManagerPrx& manager, const std::string& topicName, const Zul::ObjectPtr& servant,
         SubscriptionOptions options)
        : topicName_(topicName), options_(std::move(options)), servant_(servant) {
        if (!manager)
            throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__,
                                                    "a subscription needs a topic manager proxy, not null");
        if (!servant_)
            throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__, "a subscription needs a servant, not null");
        communicator_ = manager->zul_getCommunicator();
        const Zul::PropertiesPtr properties = communicator_->getProperties();
        // Values below 10 are raised to 10, so a setting of 0 or -5 cannot make the checker spin.
        intervalMs_ = std::max(10, properties->getIntProperty("Corvane.Subscription.CheckInterval", 1000));
        const int timeout = properties->getIntProperty("Corvane.Subscription.Timeout", 5000);
        // A timeout of zero or less is passed on as -1. The proxy is made twoway because lookups
        // return a result, which other forms of proxy cannot deliver.
        manager_ = TopicManagerPrx::uncheckedCast(manager->zul_twoway()->zul_timeout(timeout > 0 ? timeout : -1));
        // The default is the loopback address with a port chosen by the system, so a service on
        // another host can deliver only when the property names a reachable endpoint.
        endpoints_ = properties->getProperty("Corvane.Subscription.Endpoints", "tcp://127.0.0.1:0");
    }

    ~Impl() {
        try {
            close();
        } catch (...) {
            // close reports its failures through the state; nothing is left to tell
        }
    }

    void start() {
        // The adapter check and the topic lookup come before anything is created, so a failure in
        // either leaves nothing to undo.
        if (options_.adapter) checkAdapter(*options_.adapter);
        TopicPrx topic = findTopic();
        adapter_ = options_.adapter;
        if (!adapter_) {
            // Shared by all subscriptions of the process and atomic because they may be made on
            // different threads. The first adapter is named "Corvane.Subscription.1".
            static std::atomic<unsigned> count{0};
            adapter_ = communicator_->createObjectAdapterWithEndpoints(
                "Corvane.Subscription." + std::to_string(++count), endpoints_);
            // Set only once creation has succeeded; releaseAdapter() deactivates the adapter only
            // when this is true.
            ownAdapter_ = true;
        }
        // An empty name is replaced, but the category given with it is kept.
        const Zul::Identity identity = options_.identity.name.empty()
                                           ? Zul::Identity{uniqueName(), options_.identity.category}
                                           : options_.identity;
        try {
            // The servant must be in place and the adapter active before subscribe(), since the
            // first event may arrive before that call returns.
            subscriber_ = adapter_->add(servant_, identity);
            if (ownAdapter_) adapter_->activate();
            topic->subscribe(options_.qos, subscriber_);
        } catch (...) {
            // Must precede the reset of subscriber_, from which releaseAdapter() takes the
            // identity to remove. The reset then tells close() that there is nothing to
            // unsubscribe.
            releaseAdapter();
            subscriber_ = nullptr;
            throw;
        }
        {
            std::lock_guard lock(mutex_);
            topic_ = topic;
        }
        // Reported before the checker exists, so this callback cannot overlap a later one. If it
        // throws, Impl is destroyed and its close() still unsubscribes.
        setState(SubscriptionState::Subscribed, "subscribed to topic `" + topicName_ + "'");
        checker_ = std::thread([this] { run(); });
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
        }
        wake_.notify_all();
        // Waits for a check in progress, including its remote calls and state callback. A callback
        // that called close() on the checker thread would be joining itself.
        if (checker_.joinable()) checker_.join();
        if (!subscriber_) return;  // start failed: nothing was subscribed
        std::string reason = "unsubscribed from topic `" + topicName_ + "'";
        try {
            topic()->unsubscribe(subscriber_);
        } catch (const std::exception& ex) {
            reason = "closed without unsubscribing from topic `" + topicName_ + "': " + describe(ex);
        }
        // Done before Closed is reported, so the subscription's own adapter has finished
        // dispatching when the callback hears of it.
        releaseAdapter();
        setState(SubscriptionState::Closed, reason);
    }

    SubscriptionState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    TopicPrx topic() const {
        std::lock_guard lock(mutex_);
        return topic_;
    }
    // Needs no lock: start() sets the proxy before the checker runs and before the constructor
    // returns, and close() leaves it in place.
    Zul::ObjectPrx subscriber() const { return subscriber_; }

private:
    void checkAdapter(const Zul::ObjectAdapter& adapter) const {
        const std::string name = adapter.getName();
        if (!adapter.isActive()) {
            throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__,
                                                    "the subscriber's adapter `" + name +
                                                        "' is not active, so it would dispatch no event: call "
                                                        "activate() on it before subscribing");
        }
        if (adapter.getEndpoints().empty()) {
            throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__,
                                                    "the subscriber's adapter `" + name +
                                                        "' has no endpoints, so the service could not reach the "
                                                        "subscriber: give it endpoints (property " +
                                                        name + ".Endpoints), or let the subscription make its own");
        }
    }

    TopicPrx findTopic() const {
        TopicPrx topic =
            options_.createTopic ? retrieveOrCreateTopic(manager_, topicName_) : manager_->retrieveTopic(topicName_);
        // Gives the topic proxy the manager's timeout as well, so that subscribe and unsubscribe
        // are bounded too.
        return TopicPrx::uncheckedCast(topic->zul_timeout(manager_->zul_getTimeout()));
    }

    void releaseAdapter() {
        if (!adapter_) return;
        try {
            if (ownAdapter_) {
                // Deactivation only begins the shutdown; the wait lets dispatches already running
                // finish.
                adapter_->deactivate();
                adapter_->waitForDeactivate();
            } else if (subscriber_) {
                // The application's adapter stays active and loses only this servant. Without a
                // subscriber proxy the add failed, and there is nothing to remove.
                adapter_->remove(subscriber_->zul_getIdentity());
            }
        } catch (const Zul::LocalException&) {
            // the adapter or its communicator is gone already
        }
        adapter_ = nullptr;
    }

    // The checker thread: one check per interval until close().
    void run() {
        std::unique_lock lock(mutex_);
        while (!closed_) {
            // Waits first, so the first check comes one interval after the subscription. The
            // predicate absorbs spurious wakeups and lets close() end the wait early.
            wake_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return closed_; });
            if (closed_) break;
            // Copied under the lock, which is then released so that slow remote calls do not block
            // state(), topic() or close()'s setting of closed_.
            TopicPrx topic = topic_;
            lock.unlock();
            check(topic);
            lock.lock();
        }
    }

    // Asks the topic whether it still delivers to the subscriber, and
    // subscribes again when it does not. Every call is bounded by the
    // timeout; a failure leaves the subscription Lost until a later check.
    void check(TopicPrx topic) {
        try {
            try {
                if (subscribedAt(topic)) {
                    // After an outage the topic may still hold the subscription; then only the
                    // state changes and no second subscribe is sent.
                    if (state() != SubscriptionState::Subscribed) {
                        setState(SubscriptionState::Subscribed,
                                 "the service can be reached again and still has the subscription");
                    }
                    return;
                }
                setState(SubscriptionState::Lost,
                         "the topic `" + topicName_ +
                             "' had no subscription any more (the service restarted or dropped it)");
            } catch (const Zul::ObjectNotExistException&) {
                setState(SubscriptionState::Lost, "the topic `" + topicName_ + "' was destroyed");
                // A failure here leaves this handler for the outer clauses, which report Lost;
                // topic_ keeps the old proxy and the next check tries again.
                topic = findTopic();
                std::lock_guard lock(mutex_);
                topic_ = topic;
            }
            // Reached both when the subscription was missing and when the topic was found anew. A
            // service restart is thus reported as Lost, then Subscribed, within one check.
            topic->subscribe(options_.qos, subscriber_);
            setState(SubscriptionState::Subscribed, "subscribed again to topic `" + topicName_ + "'");
        } catch (const NoSuchTopic&) {
            setState(SubscriptionState::Lost, "the topic `" + topicName_ + "' does not exist");
        } catch (const std::exception& ex) {
            setState(SubscriptionState::Lost, "cannot reach the topic `" + topicName_ + "': " + describe(ex));
        }
    }

    // True when the topic delivers to the subscriber. A service without
    // the facet (an older one) is only pinged: then a subscription counts
    // as gone after a check that failed.
    bool subscribedAt(const TopicPrx& topic) {
        try {
            return TopicSubscriptionsPrx::uncheckedCast(topic->zul_facet(kFacet))->isSubscribed(subscriber_);
        } catch (const Zul::FacetNotExistException&) {
            topic->zul_ping();
            // After a failed check the state is Lost, so the first ping that succeeds yields false
            // and check() subscribes again.
            return state() == SubscriptionState::Subscribed;
        }
    }

    void setState(SubscriptionState next, const std::string& reason) {
        {
            std::lock_guard lock(mutex_);
            // Subscribed and Closed are reported once per change, but Lost again when its reason
            // differs. Ten checks failing with the same text make one callback; a change from
            // "cannot reach" to "does not exist" makes another.
            if (state_ == next && next != SubscriptionState::Lost) return;
            if (state_ == next && reason == lastReason_) return;
            state_ = next;
            lastReason_ = reason;
        }
        // Runs after the lock is released, so the callback may call state() or topic() and already
        // sees the new state.
        if (options_.onStateChange) options_.onStateChange(next, reason);
    }

    Zul::CommunicatorPtr communicator_;
    TopicManagerPrx manager_;  // twoway, with the timeout
    const std::string topicName_;
    const SubscriptionOptions options_;
    const Zul::ObjectPtr servant_;
    int intervalMs_ = 1000;
    std::string endpoints_;
    Zul::ObjectAdapterPtr adapter_;
    bool ownAdapter_ = false;
    Zul::ObjectPrx subscriber_;
    std::thread checker_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    TopicPrx topic_;
    // Starting as Lost makes the first Subscribed a change, so setState() reports it.
    SubscriptionState state_ = SubscriptionState::Lost;
    std::string lastReason_;
    bool closed_ = false;
};

Subscription::Subscription(const TopicManagerPrx& manager, const std::string& topic, const Zul::ObjectPtr& servant,
                           SubscriptionOptions options)
    : impl_(std::make_unique<Impl>(manager, topic, servant, std::move(options))) {
    // Called on a complete Impl, so when it throws, Impl's destructor runs and cleans up.
    impl_->start();
}

Subscription::Subscription(const TopicManagerPrx& manager, const std::string& topic,
                           std::function<void(const ReceivedEvent&)> onEvent, SubscriptionOptions options)
    : Subscription(manager, topic, Zul::ObjectPtr(new CallbackSubscriber(std::move(onEvent))), std::move(options)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Subscription::~Subscription() = default;

void Subscription::close() { impl_->close(); }

SubscriptionState Subscription::state() const { return impl_->state(); }

TopicPrx Subscription::topic() const { return impl_->topic(); }

Zul::ObjectPrx Subscription::subscriber() const { return impl_->subscriber(); }

}  // namespace Corvane
