/*
 * Forwards events to a delivery proxy that several subscribers can share. The constructor retains
 * the proxy with the factory and the destructor releases it, one for one. A middleware failure in
 * publish becomes the subscriber's error state instead of reaching the publisher.
 */
#include "OnewaySubscriber.h"

#include "SubscriberFactory.h"

#include <Zul/Logger.h>

namespace Corvane {

OnewaySubscriber::OnewaySubscriber(const SubscriberFactoryPtr& factory,
                                   const TraceLevelsPtr& traceLevels, const QueuedProxyPtr& proxy)
    : Subscriber(traceLevels, proxy->target()->zul_getIdentity()), factory_(factory), proxy_(proxy) {
    factory_->retainProxy(proxy_);
}

OnewaySubscriber::~OnewaySubscriber() { factory_->releaseProxy(proxy_); }

void OnewaySubscriber::unsubscribe() { setStateAndTrace(SubscriberState::Unsubscribed, "Unsubscribe "); }

void OnewaySubscriber::replace() { setStateAndTrace(SubscriberState::Replaced, "Replace "); }

void OnewaySubscriber::publish(const EventPtr& event) {
    try {
        proxy_->publish(event);
    } catch (const Zul::LocalException& ex) {
        ZulUtil::Mutex::Lock sync(mutex_);
        // Only an active subscriber moves to Error, so a late failure cannot overwrite
        // Unsubscribed or Replaced, and repeated failures trace once.
        if (state_ == SubscriberState::Active) {
            if (traceLevels_->subscriberLevel > 0) {
                Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
                out << identity_ << ": publish failed: " << ex;
            }
            state_ = SubscriberState::Error;
        }
    }
}

}  // namespace Corvane
