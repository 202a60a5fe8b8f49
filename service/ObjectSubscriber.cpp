#include "ObjectSubscriber.h"

#include <Zul/Logger.h>

#include "LogText.h"
#include "SubscriberFactory.h"

namespace Corvane {

ObjectSubscriber::ObjectSubscriber(const SubscriberFactoryPtr& factory, const TraceLevelsPtr& traceLevels,
                                   const DeliveryQueuePtr& proxy)
    : Subscriber(traceLevels), factory_(factory), proxy_(proxy) {
    stats_.tally()->setListener(this);
}

ObjectSubscriber::~ObjectSubscriber() {
    stats_.tally()->setListener(nullptr);
    factory_->releaseProxy(proxy_);
}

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
    drop("publish failed", describeFailure(ex, traceLevels_->subscriberLevel >= kLocationTraceLevel));
}

void ObjectSubscriber::drop(const char* what, const std::string& failure) {
    stats_.failed(failure);
    ZulUtil::SmallMutex::Lock sync(mutex_);
    if (state_ == SubscriberState::Active) failLocked(what, failure);
}

void ObjectSubscriber::deliveryLost(std::int64_t events, const Zul::LocalException& reason) noexcept {
    try {
        proxy_->failNow(reason);
        drop("delivery failed", std::to_string(events) + (events == 1 ? " event" : " events") + " handed over " +
                                    (events == 1 ? "was" : "were") + " never written: " +
                                    describeFailure(reason, traceLevels_->subscriberLevel >= kLocationTraceLevel));
    } catch (...) {
        // Out of memory for the texts: the proxy has failed, and the next
        // publish fails the subscriber.
    }
}

void ObjectSubscriber::describe(SubscriberMetrics& out) const {
    Subscriber::describe(out);
    out.delivery = proxy_->form();
    // The queue is the delivery proxy's, shared with the subscriptions of
    // the same receiver in the same delivery form.
    out.queuedEvents = static_cast<std::int64_t>(proxy_->queuedEvents());
    out.queuedBytes = static_cast<std::int64_t>(proxy_->queuedBytes());
}

}  // namespace Corvane
