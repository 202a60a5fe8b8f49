/*
 * Sends each queued event through the subscriber's proxy and turns one failure, an event too large
 * for a datagram, into a skip with a rate-limited warning. Other exceptions pass to the caller.
 */
#include "ObjectDeliveryQueue.h"

#include <Zul/Logger.h>

namespace Corvane {

ObjectDeliveryQueue::ObjectDeliveryQueue(const Zul::ObjectPrx& targetPrx, SharedDeliverySettingsPtr settings,
                                         const MemoryBudgetPtr& memory, const TraceLevelsPtr& traceLevels)
    : DeliveryQueue(std::move(settings), memory), targetPrx_(targetPrx), traceLevels_(traceLevels) {}

bool ObjectDeliveryQueue::deliver(const EventPtr& event, DeliveryTally* tally, const std::function<void()>& onSpace) {
    try {
        return targetPrx_->zul_trySend(Zul::EncodedRequest{event->deliveryHead(), event->data()}, onSpace, tally);
    } catch (const Zul::DatagramLimitException& ex) {
        skipOversized(ex);
        // Answers true although nothing was sent, so the oversized event does not count as a
        // failure of the subscriber.
        return true;
    }
}

void ObjectDeliveryQueue::skipOversized(const Zul::DatagramLimitException& ex) {
    if (!skipWarnings_) skipWarnings_ = std::make_unique<ZulUtil::RateLimiter>(std::chrono::seconds(10));
    if (!skipWarnings_->allow()) return;
    // If four skips were held back since the last warning, this one reports 5 events.
    const std::uint64_t skipped = skipWarnings_->heldBack() + 1;  // those left out, and this one
    Zul::Warning out(traceLevels_->logger);
    out << "datagram subscriber " << Zul::identityToString(targetPrx_->zul_getIdentity()) << ": " << skipped
        << (skipped == 1 ? " event does" : " events do") << " not fit in one datagram and "
        << (skipped == 1 ? "was" : "were") << " skipped (" << ex.reason << ")";
}

}  // namespace Corvane
