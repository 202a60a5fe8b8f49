#include "LinkProxy.h"

namespace Corvane {

LinkProxy::LinkProxy(const CorvaneInternal::TopicLinkPrx& targetPrx)
    : targetPrx_(targetPrx),
      forwardPrx_(CorvaneInternal::TopicLinkPrx::uncheckedCast(targetPrx)),
      checkPrx_(targetPrx->zul_twoway()) {}

void LinkProxy::deliver(const EventPtr& event) {
    forwardPrx_->forward(event->op, event->mode, event->data, event->context);
}

void LinkProxy::delivered() {
    forwardPrx_->zul_flushBatchRequests();
    checkPrx_->zul_ping();
}

bool LinkProxy::keepFailure(const Zul::LocalException& ex) {
    if (dynamic_cast<const Zul::ObjectNotExistException*>(&ex)) return true;
    forwardPrx_ = CorvaneInternal::TopicLinkPrx::uncheckedCast(targetPrx_);
    checkPrx_ = targetPrx_->zul_twoway();
    return false;
}

}  // namespace Corvane
