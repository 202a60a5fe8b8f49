#pragma once

// A subscription that keeps itself: one call subscribes a servant (or a
// callback receiving the events undecoded) to a topic, and the subscription
// then checks on a timer that the topic still delivers to it. A restarted
// service keeps no subscriptions, and a service drops a subscriber whose
// delivery failed; either way the subscription subscribes again, and tells
// each change of state through a callback. docs/client.md describes it.
//
//     Corvane::Subscription clock(manager, "time", new ClockI);
//
// The checks, the subscribe calls and the unsubscribe at the end are
// twoway calls bounded by Corvane.Subscription.Timeout; see
// docs/configuration.md for the properties.

#include <Corvane/Corvane.h>
#include <Corvane/CorvaneClientExport.h>
#include <Zul/Config.h>
#include <Zul/Object.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/OperationMode.h>
#include <Zul/Proxy.h>

#include <functional>
#include <memory>
#include <string>

namespace Corvane {

enum class SubscriptionState {
    Subscribed,  // the topic delivers to the subscriber
    Lost,        // the service cannot be reached, or has no subscription; the checks go on
    Closed,      // unsubscribed by close() or the destructor; final
};

// "subscribed", "lost" or "closed".
CORVANE_CLIENT_API const char* toString(SubscriptionState state);

// One event as the topic delivered it: the operation the publisher called,
// its mode, its in-parameters as the publisher encoded them, and the
// request context (with "cost" when the publisher gave one).
struct ReceivedEvent {
    std::string operation;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::ByteSeq params;
    Zul::Context context;
};

struct SubscriptionOptions {
    // Given to Topic::subscribe; "reliability" = "batch" for batched
    // delivery (see docs/client.md).
    QoS qos;
    // Create the topic when it does not exist (and again after it was
    // destroyed); false makes a missing topic an error at the start and a
    // lost subscription later.
    bool createTopic = true;
    // The adapter that serves the subscriber. Null: the subscription makes
    // its own on Corvane.Subscription.Endpoints and destroys it at the end.
    // One of the application's own must be active and have endpoints.
    Zul::ObjectAdapterPtr adapter;
    // The subscriber's identity; an empty name gives a unique one.
    Zul::Identity identity;
    // Called on each change of state with a one-line reason, on the
    // constructor's thread for the first Subscribed and on the
    // subscription's own thread after that, never with a lock held. It must
    // not destroy the subscription.
    std::function<void(SubscriptionState state, const std::string& reason)> onStateChange;
};

// Threads: the constructor, close() and the destructor from one owning
// thread; state(), topic() and subscriber() from any thread. The servant or
// callback runs on a thread of the communicator, possibly on several at
// once: by default on the I/O thread that read the event, and on the
// dispatch pool once it has held that thread longer than
// Zul.ThreadPool.IO.ServantLimit (docs/client.md, "Which thread runs a
// subscriber").
class CORVANE_CLIENT_API Subscription {
public:
    // Subscribes `servant` to the topic `topic` of `manager`. Raises, with a
    // one-line message, when the topic cannot be found or made, when the
    // given adapter is not active or has no endpoints, or when the service
    // cannot be reached: a subscription that never started does not keep
    // trying.
    Subscription(const TopicManagerPrx& manager, const std::string& topic, const Zul::ObjectPtr& servant,
                 SubscriptionOptions options = {});
    // The same with a callback that receives every event undecoded.
    Subscription(const TopicManagerPrx& manager, const std::string& topic,
                 std::function<void(const ReceivedEvent&)> onEvent, SubscriptionOptions options = {});
    // close().
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Stops the checks, unsubscribes (a failure is reported as the reason
    // of Closed, not raised) and takes the servant off its adapter; once
    // it returns, the subscription's own adapter dispatches nothing more. A
    // second call does nothing. Must not be called by the servant or a
    // callback of this subscription.
    void close();

    SubscriptionState state() const;
    // The topic as last found.
    TopicPrx topic() const;
    // The proxy subscribed: the servant on its adapter.
    Zul::ObjectPrx subscriber() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Corvane
