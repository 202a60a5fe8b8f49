// The runtime's half of a typed proxy call (Zul::Generated::invokeTyped):
// the retry loop around one attempt on whichever delegate the proxy has.
#include <Zul/Generated.h>

#include "runtime/Invocation.h"

namespace Zul::Generated {

namespace {

using ZulInternal::NonRepeatable;

// Raises the user exception that the reply of `out` carries: see
// invokeTyped. A reply that cannot be decoded is a failure after the
// request left.
[[noreturn]] void raiseReplyException(ZulInternal::Outgoing& out, const TypedCall& call) {
    // Sorts what the decoding throws. A user exception goes on to the caller if the call declares
    // it, and otherwise becomes an UnknownUserException with its id; that one is thrown inside a
    // handler, so the handlers beside it do not catch it again.
    try {
        out.throwUserException();
    } catch (const UnknownUserException&) {
        throw;
    } catch (const UserException& ex) {
        if (call.declares(ex)) throw;
        throw UnknownUserException(__FILE__, __LINE__, ex.zul_id());
    } catch (const LocalException& ex) {
        throw NonRepeatable(ex);
    }
}

// One attempt over a connection. A LocalException while the arguments are written goes to abort,
// as nothing has been sent yet. One while the result is read becomes NonRepeatable, because the
// request has already left and may have run. What invoke itself throws passes unchanged.
void invokeMarshalled(ZulInternal::MarshalledDelegate& delegate, const std::string& operation,
                      OperationMode mode, const Context* ctx, const TypedCall& call) {
    ZulInternal::Outgoing out(delegate, operation, mode, ctx);
    try {
        call.writeArgs(call.context, out.os());
    } catch (const LocalException& ex) {
        out.abort(ex);
    }
    if (!out.invoke()) raiseReplyException(out, call);
    try {
        call.readResult(call.context, out.is());
    } catch (const LocalException& ex) {
        throw NonRepeatable(ex);
    }
}

void invokeCollocated(ZulInternal::CollocatedDelegate& delegate, const std::string& operation,
                      OperationMode mode, const Context* ctx, const TypedCall& call) {
    const Current current = delegate.makeCurrent(operation, mode, ctx);
    ZulInternal::Direct direct(current);
    bool called = false;
    try {
        called = call.collocated(call.context, *direct.servant(), current);
    } catch (const LocalException& ex) {
        throw NonRepeatable(ex);
    }
    // Thrown outside the try block, so it is not wrapped as NonRepeatable: no servant code ran for
    // an operation that was not found.
    if (!called) {
        throw OperationNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation);
    }
}

}  // namespace

void invokeTyped(ObjectProxy& proxy, const std::string& operation, OperationMode mode,
                 const Context* ctx, const TypedCall& call) {
    int attempts = 0;
    for (;;) {
        try {
            // Fetched anew for each attempt, so a retry uses the delegate the proxy has by then.
            // The handle keeps it alive for the whole attempt, even if the proxy changes to
            // another one meanwhile.
            const ZulUtil::Handle<ProxyDelegate> held = proxy.zul_delegate();
            auto& delegate = static_cast<ZulInternal::Delegate&>(*held);
            if (delegate.isCollocated()) {
                invokeCollocated(static_cast<ZulInternal::CollocatedDelegate&>(delegate), operation, mode, ctx,
                                 call);
            } else {
                invokeMarshalled(static_cast<ZulInternal::MarshalledDelegate&>(delegate), operation, mode, ctx,
                                 call);
            }
            return;
        } catch (const NonRepeatable& ex) {
            // A handler that returns gives the new count and the loop tries again; to give up, it
            // has to throw. This one also gets the mode, since the request may have run already.
            attempts = ZulInternal::handleNonRepeatable(proxy, ex, mode, attempts);
        } catch (const LocalException& ex) {
            attempts = proxy.zul_handleException(ex, attempts);
        }
    }
}

}  // namespace Zul::Generated
