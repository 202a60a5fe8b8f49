/*
 * Ties a subscriber's active life to its registration with the flusher: activation runs the base
 * class's part and then adds the object, while both ways of ending set the final state, trace it
 * if asked and remove the object.
 */
#include "BatchObjectSubscriber.h"

#include <Zul/Logger.h>

namespace Corvane {

BatchObjectSubscriber::BatchObjectSubscriber(const SubscriberFactoryPtr& factory, const TraceLevelsPtr& traceLevels,
                                             const FlusherPtr& flusher, const DeliveryQueuePtr& proxy)
    : ObjectSubscriber(factory, traceLevels, proxy), flusher_(flusher) {}

void BatchObjectSubscriber::activate() {
    ObjectSubscriber::activate();
    flusher_->add(FlushablePtr(this));
}

void BatchObjectSubscriber::unsubscribe() { endAndUnregister(SubscriberState::Unsubscribed, "Unsubscribe "); }

void BatchObjectSubscriber::replace() { endAndUnregister(SubscriberState::Replaced, "Replace "); }

void BatchObjectSubscriber::endAndUnregister(SubscriberState state, const char* text) {
    {
        ZulUtil::SmallMutex::Lock sync(mutex_);
        state_ = state;
    }
    if (traceLevels_->subscriberLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
        out << text << id();
    }
    flusher_->remove(FlushablePtr(this));
}

bool BatchObjectSubscriber::equals(const Flushable& other) const {
    // Flushable is the second base, so its part may lie at another address than the whole object;
    // both sides are therefore compared as Flushable pointers.
    return &other == static_cast<const Flushable*>(this);
}

}  // namespace Corvane
