#include "LinkSubscriber.h"

#include "LinkProxy.h"
#include "LogText.h"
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
    if (cost_ > 0 && event->cost > cost_) {
        stats_.filtered();
        return;
    }

    try {
        proxy_->publish(event);
        stats_.delivered(true);
    } catch (const Zul::LocalException& ex) {
        // Only the loss of the link object is kept by the proxy, which has
        // logged it; the link goes to Error and is reaped.
        stats_.dropped(DropReason::DownstreamGone);
        stats_.failed(describeFailure(ex, traceLevels_->subscriberLevel >= kLocationTraceLevel));
        ZulUtil::Mutex::Lock sync(mutex_);
        state_ = SubscriberState::Error;
    }
}

bool LinkSubscriber::inactive() const { return linkGone() || Subscriber::inactive(); }

bool LinkSubscriber::error() const { return linkGone() || Subscriber::error(); }

bool LinkSubscriber::linkGone() const {
    auto* link = dynamic_cast<const LinkProxy*>(proxy_.get());
    return link && link->gone();
}

void LinkSubscriber::describe(SubscriberMetrics& out) const {
    Subscriber::describe(out);
    out.delivery = "link";
    out.queuedEvents = static_cast<std::int64_t>(proxy_->queuedEvents());
    out.queuedBytes = static_cast<std::int64_t>(proxy_->queuedBytes());
    out.dropped += outageLosses();
}

std::int64_t LinkSubscriber::outageLosses() const {
    auto* link = dynamic_cast<const LinkProxy*>(proxy_.get());
    return link ? link->lostTotal() : 0;
}

void LinkSubscriber::describeLink(LinkMetrics& out) const {
    out.name = identity_.category;
    out.cost = cost_;
    out.forwarded = stats_.deliveredCount();
    out.filtered = stats_.filteredCount();
    out.lost = stats_.droppedCount();
    out.outageSince = 0;
    if (auto* link = dynamic_cast<const LinkProxy*>(proxy_.get())) {
        // Outages belong to the downstream object, whose proxy all links
        // to it share.
        out.lost += link->lostTotal();
        out.outageSince = link->outageSince();
    }
    out.outage = out.outageSince != 0;
}

void LinkSubscriber::flush() { communicator_->flushBatchRequests(); }

bool LinkSubscriber::equals(const Flushable& other) const {
    auto* link = dynamic_cast<const LinkSubscriber*>(&other);
    return link && link->id() == id();
}

}  // namespace Corvane
