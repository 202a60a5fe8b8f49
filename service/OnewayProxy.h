#pragma once

#include "QueuedProxy.h"

#include <Zul/Proxy.h>

namespace Corvane {

// Delivery proxy of a subscriber object: each event becomes one dynamic
// invocation of the subscriber, in the delivery form that the factory chose
// (oneway, batched oneway, batched datagram or datagram). Threads as
// QueuedProxy.
class OnewayProxy : public QueuedProxy {
public:
    OnewayProxy(const Zul::ObjectPrx& targetPrx, const DeliverySettings& settings);

    Zul::ObjectPrx target() const override { return targetPrx_; }

protected:
    // Invokes the event's operation with mode 2 (idempotent), whatever the
    // event's own mode, its in-parameters unchanged and its context as the
    // request context, without waiting for the subscriber's connection.
    bool deliver(const EventPtr& event, std::function<void()> onSpace) override;

private:
    const Zul::ObjectPrx targetPrx_;
};

}  // namespace Corvane
