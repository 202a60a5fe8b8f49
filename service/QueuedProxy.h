#pragma once

#include "Event.h"

#include <Zul/LocalException.h>
#include <Zul/ObjectAdapter.h>  // before Proxy.h, which uses the adapter type
#include <Zul/Proxy.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>

#include <memory>
#include <vector>

namespace Corvane {

// A delivery proxy: queues the events of the subscribers that share it and
// delivers them to one target, in arrival order, one deliverer at a time.
// The first thread that finds no delivery running becomes the deliverer and
// delivers, unlocked, until the queue is empty; the others only append and
// return. The first failure is kept (for a link: only the loss of its
// target, see LinkProxy), and from then on every publish raises it again
// without queueing. Made and shared by the SubscriberFactory; held
// by the subscribers that use it.
//
// Threads: publish() from any thread. mutex_ is innermost: no other lock of
// the service is taken while it is held, and it is released before every
// delivery.
class QueuedProxy : public ZulUtil::Shared {
public:
    ~QueuedProxy() override;

    // Accepts one event. Returns once the event is queued behind a running
    // delivery, or once this thread has delivered everything it found.
    // Raises the Zul::LocalException of the proxy's failure, now or earlier.
    void publish(const EventPtr& event);

    // The target, in the delivery form that the factory chose.
    virtual Zul::ObjectPrx target() const = 0;

protected:
    QueuedProxy() = default;

    // Delivers one event to the target, synchronously, on the calling
    // thread. Called with no lock held.
    virtual void deliver(const EventPtr& event) = 0;

    // Called, with no lock held, after each run of deliveries made by the
    // deliverer. Nothing by default.
    virtual void delivered() {}

    // Called by the deliverer whose run failed, with mutex_ held and before
    // any other thread can become the deliverer; returns whether the
    // failure is kept, failing every later publish. Every failure is kept
    // by default.
    virtual bool keepFailure(const Zul::LocalException&) { return true; }

private:
    ZulUtil::Mutex mutex_;
    bool busy_ = false;
    std::unique_ptr<Zul::LocalException> exception_;
    std::vector<EventPtr> queue_;
    // The events being delivered. Only the deliverer (the thread that set
    // busy_) touches it; it is swapped with queue_ under mutex_ so that both
    // keep their capacity and steady publishing allocates nothing here.
    std::vector<EventPtr> delivering_;
};
using QueuedProxyPtr = ZulUtil::Handle<QueuedProxy>;

}  // namespace Corvane
