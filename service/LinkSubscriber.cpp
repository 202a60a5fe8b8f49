#include "LinkSubscriber.h"

#include "SubscriberFactory.h"

#include <Zul/Logger.h>

namespace Corvane {

LinkSubscriber::LinkSubscriber(const SubscriberFactoryPtr& factory,
                               const Zul::CommunicatorPtr& communicator,
                               const TraceLevelsPtr& traceLevels, const QueuedProxyPtr& proxy,
                               std::int32_t cost)
    : Subscriber(traceLevels, proxy->target()->zul_getIdentity()),
      factory_(factory),
      communicator_(communicator),
      proxy_(proxy),
      cost_(cost) {
    factory_->retainProxy(proxy_);
}

LinkSubscriber::~LinkSubscriber() { factory_->releaseProxy(proxy_); }

void LinkSubscriber::unsubscribe() { setStateAndTrace(SubscriberState::Unsubscribed, "Unsubscribe "); }

void LinkSubscriber::replace() { setStateAndTrace(SubscriberState::Replaced, "Replace "); }

void LinkSubscriber::publish(const EventPtr& event) {
    // An event crosses at most one link.
    if (event->forwarded) return;
    // A link of cost 0 or less forwards everything; one of cost N > 0 only
    // events of cost N or less.
    if (cost_ > 0 && event->cost > cost_) return;

    try {
        proxy_->publish(event);
    } catch (const Zul::ObjectNotExistException& ex) {
        ZulUtil::Mutex::Lock sync(mutex_);
        state_ = SubscriberState::Error;
        if (traceLevels_->subscriberLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
            out << identity_ << ": link topic publish failed: " << ex;
        }
    } catch (const Zul::LocalException& ex) {
        if (traceLevels_->subscriberLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
            out << identity_ << ": link topic publish failed: " << ex;
        }
    }
}

void LinkSubscriber::flush() { communicator_->flushBatchRequests(); }

bool LinkSubscriber::equals(const Flushable& other) const {
    auto* link = dynamic_cast<const LinkSubscriber*>(&other);
    return link && link->id() == id();
}

}  // namespace Corvane
