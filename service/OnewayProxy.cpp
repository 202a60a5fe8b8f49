/*
 * Turns each event into one non-blocking invocation on the target proxy, whose result and
 * exceptions reach the caller unchanged.
 */
#include "OnewayProxy.h"

namespace Corvane {

OnewayProxy::OnewayProxy(const Zul::ObjectPrx& targetPrx, const DeliverySettings& settings)
    : QueuedProxy(settings), targetPrx_(targetPrx) {}

bool OnewayProxy::deliver(const EventPtr& event, std::function<void()> onSpace) {
    return targetPrx_->zul_trySend(event->op, Zul::OperationMode::Idempotent, event->data, event->context,
                                   std::move(onSpace));
}

}  // namespace Corvane
