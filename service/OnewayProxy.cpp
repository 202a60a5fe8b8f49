#include "OnewayProxy.h"

namespace Corvane {

OnewayProxy::OnewayProxy(const Zul::ObjectPrx& targetPrx) : targetPrx_(targetPrx) {}

void OnewayProxy::deliver(const EventPtr& event) {
    Zul::ByteSeq dummy;
    targetPrx_->zul_invoke(event->op, Zul::OperationMode::Idempotent, event->data, dummy,
                           event->context);
}

}  // namespace Corvane
