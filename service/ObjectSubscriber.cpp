#include "ObjectSubscriber.h"

#include <Zul/Logger.h>

#include "LogText.h"
#include "SubscriberFactory.h"

namespace Corvane {

ObjectSubscriber::ObjectSubscriber(const SubscriberFactoryPtr& factory, const TraceLevelsPtr& traceLevels,
                                   const DeliveryQueuePtr& proxy)
    : Subscriber(traceLevels, proxy->target()->zul_getIdentity()), factory_(factory), proxy_(proxy) {}

ObjectSubscriber::~ObjectSubscriber() { factory_->releaseProxy(proxy_); }

void ObjectSubscriber::unsubscribe() { setStateAndTrace(SubscriberState::Unsubscribed, "Unsubscribe "); }

void ObjectSubscriber::replace() { setStateAndTrace(SubscriberState::Replaced, "Replace "); }

void ObjectSubscriber::publish(const EventPtr& event) {
    // The proxy counts each event on the tally: delivered once the
    // middleware took it, dropped when it is refused or lost with the
    // queue.
    try {
        proxy_->publish(event, stats_.tally());
    } catch (const Zul::LocalException& ex) {
        drop(ex);
    }
}

void ObjectSubscriber::drop(const Zul::LocalException& ex) {
    std::string failure = describeFailure(ex, traceLevels_->subscriberLevel >= kLocationTraceLevel);
    stats_.failed(failure);
    ZulUtil::Mutex::Lock sync(mutex_);
    if (state_ == SubscriberState::Active) failLocked("publish failed", failure);
}

void ObjectSubscriber::describe(SubscriberMetrics& out) const {
    Subscriber::describe(out);
    Zul::ObjectPrx target = proxy_->target();
    if (target->zul_isBatchDatagram()) {
        out.delivery = "batch-datagram";
    } else if (target->zul_isDatagram()) {
        out.delivery = "datagram";
    } else if (target->zul_isBatchOneway()) {
        out.delivery = "batch";
    } else {
        out.delivery = "oneway";
    }
    // The queue is the delivery proxy's, shared with the subscriptions of
    // the same receiver in the same delivery form.
    out.queuedEvents = static_cast<std::int64_t>(proxy_->queuedEvents());
    out.queuedBytes = static_cast<std::int64_t>(proxy_->queuedBytes());
}

}  // namespace Corvane
