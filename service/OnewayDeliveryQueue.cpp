/*
 * Sends each event through the compact oneway target, passing on its encoded head and data; the
 * result and any exception go back to the caller unchanged.
 */
#include "OnewayDeliveryQueue.h"

namespace Corvane {

OnewayDeliveryQueue::OnewayDeliveryQueue(const Zul::ObjectPrx& oneway, SharedDeliverySettingsPtr settings,
                                         const MemoryBudgetPtr& memory)
    : DeliveryQueue(std::move(settings), memory), target_(oneway) {}

bool OnewayDeliveryQueue::deliver(const EventPtr& event, DeliveryTally* tally, const std::function<void()>& onSpace) {
    return target_.trySend(Zul::EncodedRequest{event->deliveryHead(), event->data()}, onSpace, tally);
}

}  // namespace Corvane
