#include "LinkProxy.h"

namespace Corvane {

LinkProxy::LinkProxy(const CorvaneInternal::TopicLinkPrx& targetPrx)
    : targetPrx_(targetPrx), checkPrx_(targetPrx->zul_twoway()) {}

void LinkProxy::deliver(const EventPtr& event) {
    targetPrx_->forward(event->op, event->mode, event->data, event->context);
}

void LinkProxy::delivered() {
    targetPrx_->zul_flushBatchRequests();
    checkPrx_->zul_ping();
}

}  // namespace Corvane
