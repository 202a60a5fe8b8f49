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
// and leave together in the next run. Threads as QueuedProxy.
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

private:
    const CorvaneInternal::TopicLinkPrx targetPrx_;
    const Zul::ObjectPrx checkPrx_;  // the link object's twoway form
};

}  // namespace Corvane
