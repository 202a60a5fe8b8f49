#include "LinkSubscriber.h"

#include <Zul/Logger.h>

#include "LogText.h"
#include "SubscriberFactory.h"

namespace Corvane {

LinkSubscriber::LinkSubscriber(const SubscriberFactoryPtr& factory, const TraceLevelsPtr& traceLevels,
                               const LinkProxyPtr& proxy, std::int32_t cost)
    : Subscriber(traceLevels, true), factory_(factory), proxy_(proxy), cost_(cost) {}

LinkSubscriber::~LinkSubscriber() { factory_->releaseProxy(proxy_); }

Zul::Identity LinkSubscriber::id() const { return proxy_->target()->zul_getIdentity(); }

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
        proxy_->forward(event);
        stats_.delivered(true);
    } catch (const Zul::LocalException& ex) {
        // Only the loss of the link object is kept by the proxy, which has
        // logged it; the link goes to Error and is reaped.
        stats_.dropped(DropReason::DownstreamGone);
        stats_.failed(describeFailure(ex, traceLevels_->subscriberLevel >= kLocationTraceLevel));
        ZulUtil::SmallMutex::Lock sync(mutex_);
        state_ = SubscriberState::Error;
    }
}

bool LinkSubscriber::inactive() const { return proxy_->gone() || Subscriber::inactive(); }

bool LinkSubscriber::error() const { return proxy_->gone() || Subscriber::error(); }

void LinkSubscriber::describe(SubscriberMetrics& out) const {
    Subscriber::describe(out);
    out.delivery = "link";
    out.queuedEvents = static_cast<std::int64_t>(proxy_->queuedEvents());
    out.queuedBytes = static_cast<std::int64_t>(proxy_->queuedBytes());
    out.dropped += outageLosses();
}

std::int64_t LinkSubscriber::outageLosses() const { return proxy_->lostTotal(); }

void LinkSubscriber::describeLink(LinkMetrics& out) const {
    out.name = id().category;
    out.cost = cost_;
    out.forwarded = stats_.deliveredCount();
    out.filtered = stats_.filteredCount();
    out.lost = stats_.droppedCount();
    // Outages belong to the downstream object, whose proxy all links to it
    // share.
    out.lost += proxy_->lostTotal();
    out.outageSince = proxy_->outageSince();
    out.outage = out.outageSince != 0;
}

}  // namespace Corvane
