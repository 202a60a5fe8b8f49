#pragma once

#include "QueuedProxy.h"

#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/ObjectAdapter.h>

namespace Corvane {

// Delivery proxy of a link: each event becomes one forward call on the
// downstream topic's link object, through its batched oneway proxy.
//
// Forwards must not wait for somebody else to flush the batch: nothing
// registers a link with the flusher, and a topic may have no batched
// subscriber at all. So after each run of deliveries the deliverer sends
// the batch of the target's connection once: a burst of events leaves as
// one batch, a lone event leaves at once.
//
// Batched requests get no reply, so a link object that no longer exists
// (its topic was destroyed) would never be noticed and the link never
// reaped. After sending a run, the deliverer therefore pings the link
// object once, twoway: Zul::ObjectNotExistException then fails the proxy
// like any delivery failure, and the link subscriber goes to Error. One
// round trip per run, not per event: while it waits, newer events queue up
// and leave together in the next run.
//
// Only that failure is kept. Any other one (the downstream instance is down
// or unreachable) is raised to the link subscriber, which traces it, and
// the next event tries again with fresh proxies (a proxy keeps the
// connection it failed on): otherwise a link would stay dead for good after
// a passing outage of the downstream instance, dropping every later event.
// Threads as QueuedProxy.
class LinkProxy : public QueuedProxy {
public:
    explicit LinkProxy(const CorvaneInternal::TopicLinkPrx& targetPrx);

    Zul::ObjectPrx target() const override { return targetPrx_; }

protected:
    // forward(op, mode, data, context) with the event's own mode and its
    // context as the fourth argument; cost and forwarded flag are not sent.
    void deliver(const EventPtr& event) override;
    // Sends the forwards batched by the run just delivered, then checks
    // that the link object still exists.
    void delivered() override;
    // Keeps only Zul::ObjectNotExistException (the link object is gone for
    // good); after any other failure the next run uses fresh proxies.
    bool keepFailure(const Zul::LocalException& ex) override;

private:
    // The link object's batched oneway proxy: the identity and table key
    // of this delivery proxy.
    const CorvaneInternal::TopicLinkPrx targetPrx_;
    // Copies used for delivery, replaced after a failure that is not kept.
    // Only the deliverer uses them (handed over under the mutex).
    CorvaneInternal::TopicLinkPrx forwardPrx_;
    Zul::ObjectPrx checkPrx_;  // twoway form, for the existence check
};

}  // namespace Corvane
