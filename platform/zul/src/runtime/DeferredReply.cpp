/*
 * Lets a servant answer a request after its dispatch has returned. defer() must run on the
 * dispatching thread, as it marks the request there and keeps its connection and id; succeed() or
 * fail() then sends the reply.
 */
#include <Zul/DeferredReply.h>

#include <utility>

#include "runtime/Connection.h"
#include "runtime/Dispatcher.h"

namespace Zul {

DeferredReply DeferredReply::defer(const Current& current) {
    DeferredReply reply;
    if (current.requestId == 0 || !dynamic_cast<ZulInternal::ConnectionI*>(current.con.get())) return reply;
    ZulInternal::markReplyDeferred(current.requestId);
    reply.con_ = current.con;
    reply.requestId_ = current.requestId;
    return reply;
}

void DeferredReply::succeed() {
    if (requestId_ == 0) return;
    ZulInternal::DispatchResult result;
    // The exchange zeroes requestId_, so a second succeed() or fail() returns early.
    static_cast<ZulInternal::ConnectionI*>(con_.get())->sendResult(std::exchange(requestId_, 0), result);
    con_ = nullptr;
}

void DeferredReply::fail(const std::string& text) {
    if (requestId_ == 0) return;
    ZulInternal::DispatchResult result;
    result.status = DispatchStatus::UnknownLocalException;
    result.text = text;
    static_cast<ZulInternal::ConnectionI*>(con_.get())->sendResult(std::exchange(requestId_, 0), result);
    con_ = nullptr;
}

}  // namespace Zul
