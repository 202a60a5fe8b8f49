#pragma once

#include "LinkMonitor.h"
#include "QueuedProxy.h"
#include "Stats.h"
#include "TraceLevels.h"

#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/ObjectAdapter.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace Corvane {

// Delivery proxy of a link: each event becomes one forward call on the
// downstream topic's link object, sent at once as a oneway request (the
// connection writes what queued up meanwhile together).
//
// Liveness. Oneway requests get no reply, so after each run of deliveries
// the proxy asks the link object, asynchronously and with the timeout
// Corvane.Link.Timeout, whether it still exists (one check in flight at a
// time; the publishing thread never waits for it):
//  - the object is gone (Zul::ObjectNotExistException): the proxy fails
//    for good, and its link subscribers go to Error and are reaped;
//  - no answer in time, or a connection failure: an outage. The link stays;
//    the outage is logged once when it starts, its events are dropped and
//    counted, and the LinkMonitor checks again every retry interval. The
//    first answer ends the outage, logged with the count of lost events,
//    and the link delivers again.
// A forward that cannot be sent, or a queue that overflows while the
// downstream connection takes nothing, starts an outage too.
//
// Threads as QueuedProxy; check results arrive on the middleware's I/O
// threads. stateMutex_ is innermost, like the queue's mutex, and never held
// while calling into the middleware.
class LinkProxy : public QueuedProxy {
public:
    LinkProxy(const CorvaneInternal::TopicLinkPrx& targetPrx, const DeliverySettings& settings,
              const TraceLevelsPtr& traceLevels, const LinkMonitorPtr& monitor);

    Zul::ObjectPrx target() const override { return targetPrx_; }

    // True once the downstream link object is known to be gone.
    bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }
    bool inOutage() const;
    // Events lost in the current outage.
    std::uint64_t lostInOutage() const;
    // Events lost in every outage so far.
    std::int64_t lostTotal() const noexcept { return lostTotal_.get(); }
    // When the current outage began, in milliseconds since 1970; 0 without one.
    std::int64_t outageSince() const noexcept { return outageClock_.since(); }

    // Starts an asynchronous check of the downstream object unless one is
    // in flight. Never waits.
    void check();

protected:
    bool deliver(const EventPtr& event, const std::function<void()>& onSpace) override;
    void delivered() override { check(); }
    std::unique_ptr<Zul::LocalException> overflowed(const EventPtr& event, std::size_t events,
                                                   std::size_t bytes) override;

private:
    void checked(std::exception_ptr failure);
    void beginOutage(const std::string& cause);
    void countLost();

    // The link object's batched oneway proxy: the identity and table key
    // of this delivery proxy.
    const CorvaneInternal::TopicLinkPrx targetPrx_;
    const Zul::ObjectPrx forwardPrx_;  // oneway form
    const Zul::ObjectPrx checkPrx_;    // twoway form, with the link timeout
    const TraceLevelsPtr traceLevels_;
    const LinkMonitorPtr monitor_;
    const std::string name_;  // the link object's identity, for log lines

    std::atomic<bool> gone_{false};
    Counter lostTotal_;
    LinkOutage outageClock_;
    mutable ZulUtil::Mutex stateMutex_;
    bool checking_ = false;
    bool outage_ = false;
    std::chrono::steady_clock::time_point outageSince_{};
    std::uint64_t lost_ = 0;
};
using LinkProxyPtr = ZulUtil::Handle<LinkProxy>;

}  // namespace Corvane
