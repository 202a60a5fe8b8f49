#pragma once

#include <Zul/OnewayTarget.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "DeliveryQueue.h"

namespace Corvane {

// Delivery proxy of a subscriber object reached by oneway requests over
// TCP or TLS, the usual kind: each event becomes one oneway request of the
// event's operation, sent through a Zul::OnewayTarget (the connection and
// the encoded target in one small block) rather than a proxy, since a
// service holds one per subscriber. Threads as DeliveryQueue.
class OnewayDeliveryQueue : public DeliveryQueue {
public:
    // `oneway` fits Zul::OnewayTarget; what the queue holds is charged to
    // `memory`.
    OnewayDeliveryQueue(const Zul::ObjectPrx& oneway, SharedDeliverySettingsPtr settings,
                        const MemoryBudgetPtr& memory);
    ~OnewayDeliveryQueue() override { closeMemoryAccount(); }

    // A proxy made anew: for diagnostics and tests.
    Zul::ObjectPrx target() const override { return target_.proxy(); }
    Zul::Identity identity() const override { return target_.identity(); }
    const char* form() const override { return "oneway"; }
    int reactor() const override { return target_.reactor(); }

    // What the factory shares this queue by (Zul::OnewayTarget::key).
    std::string_view key() const noexcept {
        const std::span<const Zul::Byte> bytes = target_.key();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    // The next queue in its chain of the factory's OnewayQueueTable; kept
    // by the SubscriberFactory under its mutex, as `users`.
    OnewayDeliveryQueue* nextInTable = nullptr;

protected:
    // Sends the event's operation with mode 2 (idempotent), whatever the
    // event's own mode, its in-parameters unchanged and its context as the
    // request context, without waiting for the subscriber's connection,
    // which tells `tally` if it closes before it wrote the event.
    bool deliver(const EventPtr& event, DeliveryTally* tally, const std::function<void()>& onSpace) override;

private:
    Zul::OnewayTarget target_;
};
using OnewayDeliveryQueuePtr = ZulUtil::Handle<OnewayDeliveryQueue>;

}  // namespace Corvane
