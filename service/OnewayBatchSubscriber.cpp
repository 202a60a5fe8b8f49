/*
 * Ties a batching subscriber's life to the flusher: activation registers it and either ending,
 * unsubscribe or replace, takes it out again through one shared path.
 */
#include "OnewayBatchSubscriber.h"

#include <Zul/Logger.h>

namespace Corvane {

OnewayBatchSubscriber::OnewayBatchSubscriber(const SubscriberFactoryPtr& factory, const TraceLevelsPtr& traceLevels,
                                             const FlusherPtr& flusher, const QueuedProxyPtr& proxy)
    : OnewaySubscriber(factory, traceLevels, proxy), flusher_(flusher) {}

void OnewayBatchSubscriber::activate() {
    OnewaySubscriber::activate();
    flusher_->add(FlushablePtr(this));
}

void OnewayBatchSubscriber::unsubscribe() {
    endAndUnregister(SubscriberState::Unsubscribed, "Unsubscribe ");
}

void OnewayBatchSubscriber::replace() { endAndUnregister(SubscriberState::Replaced, "Replace "); }

void OnewayBatchSubscriber::endAndUnregister(SubscriberState state, const char* text) {
    {
        // The lock covers the state change alone and is released before the logger and the flusher
        // are called, so neither runs under mutex_.
        ZulUtil::Mutex::Lock sync(mutex_);
        state_ = state;
    }
    if (traceLevels_->subscriberLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
        out << text << identity_;
    }
    flusher_->remove(FlushablePtr(this));
}

bool OnewayBatchSubscriber::equals(const Flushable& other) const {
    // Compares object addresses; the cast is needed because the Flushable part may lie at another
    // address than the whole object.
    return &other == static_cast<const Flushable*>(this);
}

}  // namespace Corvane
