#pragma once

#include <Zul/Proxy.h>
#include <ZulUtil/RateLimiter.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "DeliveryQueue.h"
#include "TraceLevels.h"

namespace Corvane {

// Delivery proxy of a subscriber object reached through a proxy: each event
// becomes one dynamic invocation of the subscriber, in the delivery form
// that the factory chose (batched oneway, batched datagram, datagram, or
// oneway without a TCP or TLS endpoint; oneway over TCP or TLS goes
// through an OnewayDeliveryQueue). Threads as DeliveryQueue.
class ObjectDeliveryQueue : public DeliveryQueue {
public:
    // What its queue holds is charged to `memory`.
    ObjectDeliveryQueue(const Zul::ObjectPrx& targetPrx, SharedDeliverySettingsPtr settings,
                        const MemoryBudgetPtr& memory, const TraceLevelsPtr& traceLevels);
    ~ObjectDeliveryQueue() override { closeMemoryAccount(); }

    Zul::ObjectPrx target() const override { return targetPrx_; }
    int reactor() const override { return targetPrx_->zul_reactor(); }

protected:
    // Invokes the event's operation with mode 2 (idempotent), whatever the
    // event's own mode, its in-parameters unchanged and its context as the
    // request context, without waiting for the subscriber's connection,
    // which tells `tally` if it closes before it wrote the event.
    bool deliver(const EventPtr& event, DeliveryTally* tally, const std::function<void()>& onSpace) override;

private:
    // An event that fits a request but not one datagram is skipped for a
    // datagram subscriber, which keeps its subscription (datagrams may be
    // lost anyway); logged at most once per ten seconds with the count.
    // Only the deliverer calls it.
    void skipOversized(const Zul::DatagramLimitException& ex);

    const Zul::ObjectPrx targetPrx_;
    const TraceLevelsPtr traceLevels_;
    // Made with the first skipped event: only a datagram subscriber skips.
    std::unique_ptr<ZulUtil::RateLimiter> skipWarnings_;
};

}  // namespace Corvane
