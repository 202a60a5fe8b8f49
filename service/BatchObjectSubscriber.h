#pragma once

#include "Flushable.h"
#include "Flusher.h"
#include "ObjectSubscriber.h"

namespace Corvane {

// A subscriber object reached by batched invocations, which the flusher
// sends on its interval. Registered with the flusher from activate() until
// unsubscribe() or replace() (or until the flusher drops it as inactive).
// Made by the SubscriberFactory; threads as Subscriber. It releases its
// state lock before it calls the flusher, never the other way round.
class BatchObjectSubscriber : public ObjectSubscriber, public Flushable {
public:
    BatchObjectSubscriber(const SubscriberFactoryPtr& factory, const TraceLevelsPtr& traceLevels,
                          const FlusherPtr& flusher, const DeliveryQueuePtr& proxy);

    void activate() override;
    void unsubscribe() override;
    void replace() override;

    bool inactive() const override { return Subscriber::inactive(); }
    // Only the same subscriber object. Equal identities are not enough: the
    // same receiver may be subscribed, batched, to several topics, and
    // unsubscribing it from one must not unregister its other
    // subscriptions, whose batches would then stay unsent.
    bool equals(const Flushable& other) const override;

private:
    void endAndUnregister(SubscriberState state, const char* text);

    const FlusherPtr flusher_;
};

}  // namespace Corvane
