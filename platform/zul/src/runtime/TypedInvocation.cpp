// The runtime's half of a typed proxy call (Zul::Generated::invokeTyped):
// the retry loop around one attempt on whichever delegate the proxy has.
#include <Zul/Generated.h>

#include <memory>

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

void invokeMarshalled(ZulInternal::MarshalledDelegate& delegate, const std::string& operation, OperationMode mode,
                      const Context* ctx, const TypedCall& call) {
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

void invokeCollocated(ZulInternal::CollocatedDelegate& delegate, const std::string& operation, OperationMode mode,
                      const Context* ctx, const TypedCall& call) {
    const Current current = delegate.makeCurrent(operation, mode, ctx);
    ZulInternal::Direct direct(current);
    bool called = false;
    try {
        called = call.collocated(call.context, *direct.servant(), current);
    } catch (const LocalException& ex) {
        throw NonRepeatable(ex);
    }
    if (!called) {
        throw OperationNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation);
    }
}

// The user exception that a reply carries, as the caller receives it.
std::exception_ptr replyException(MarshalStream& is, const AsyncTypedCall& call) {
    try {
        is.raiseUserException();
    } catch (const UnknownUserException&) {
        return std::current_exception();
    } catch (const UserException& ex) {
        if (call.declares(ex)) return std::current_exception();
        return std::make_exception_ptr(UnknownUserException(__FILE__, __LINE__, ex.zul_id()));
    } catch (...) {
        return std::current_exception();
    }
    return std::make_exception_ptr(UnknownUserException(__FILE__, __LINE__, "a reply without its exception"));
}

// Sends the request; the reply completes the call on a runtime thread.
void sendAsync(ObjectProxy& proxy, ZulInternal::MarshalledDelegate& delegate, const std::string& operation,
               OperationMode mode, const Context* ctx, const std::shared_ptr<AsyncTypedCall>& call) {
    ZulInternal::Outgoing out(delegate, operation, mode, ctx);
    try {
        call->writeArgs(out.os());
    } catch (const LocalException& ex) {
        out.abort(ex);
    }
    out.invokeAsyncReply([call, self = ObjectPrx(&proxy)](std::exception_ptr failure, MarshalStream* is, bool ok) {
        if (!failure) {
            if (!ok) {
                failure = replyException(*is, *call);
            } else {
                try {
                    call->readResult(*is);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
        } else {
            try {
                std::rethrow_exception(failure);
            } catch (const RequestFailedException&) {
                // the object answered: the connection is sound
            } catch (const LocalException&) {
                self->zul_forgetDelegate();  // the next call makes a fresh connection
            } catch (...) {
            }
        }
        call->done(failure);
    });
}

}  // namespace

void invokeTypedAsync(ObjectProxy& proxy, const std::string& operation, OperationMode mode, const Context* ctx,
                      AsyncTypedCall call) {
    const auto shared = std::make_shared<AsyncTypedCall>(std::move(call));
    if (!proxy.zul_isTwoway()) {
        shared->done(std::make_exception_ptr(TwowayOnlyException(__FILE__, __LINE__, operation)));
        return;
    }
    int attempts = 0;
    for (;;) {
        try {
            const ZulUtil::Handle<ProxyDelegate> held = proxy.zul_delegate();
            auto& delegate = static_cast<ZulInternal::Delegate&>(*held);
            if (!delegate.isCollocated()) {
                sendAsync(proxy, static_cast<ZulInternal::MarshalledDelegate&>(delegate), operation, mode, ctx, shared);
                return;
            }
            // A servant of this process is called here and now, as the
            // synchronous form would.
            const TypedCall direct{shared.get(),
                                   [](void* context, Object& servant, const Current& current) {
                                       return static_cast<AsyncTypedCall*>(context)->collocated(servant, current);
                                   },
                                   nullptr, nullptr, shared->declares};
            std::exception_ptr failure;
            try {
                invokeCollocated(static_cast<ZulInternal::CollocatedDelegate&>(delegate), operation, mode, ctx, direct);
            } catch (const NonRepeatable& ex) {
                try {
                    ex.get()->raise();
                } catch (...) {
                    failure = std::current_exception();
                }
            } catch (const LocalException&) {
                throw;  // the servant was not reached: the retry handler decides
            } catch (...) {
                failure = std::current_exception();
            }
            shared->done(failure);
            return;
        } catch (const NonRepeatable& ex) {
            // Raised while the reply of a collocated call was handled:
            // nothing is left to repeat.
            try {
                ex.get()->raise();
            } catch (...) {
                shared->done(std::current_exception());
            }
            return;
        } catch (const LocalException& ex) {
            try {
                attempts = proxy.zul_handleException(ex, attempts);
            } catch (...) {
                shared->done(std::current_exception());
                return;
            }
        }
    }
}

void invokeTyped(ObjectProxy& proxy, const std::string& operation, OperationMode mode, const Context* ctx,
                 const TypedCall& call) {
    int attempts = 0;
    for (;;) {
        try {
            const ZulUtil::Handle<ProxyDelegate> held = proxy.zul_delegate();
            auto& delegate = static_cast<ZulInternal::Delegate&>(*held);
            if (delegate.isCollocated()) {
                invokeCollocated(static_cast<ZulInternal::CollocatedDelegate&>(delegate), operation, mode, ctx, call);
            } else {
                invokeMarshalled(static_cast<ZulInternal::MarshalledDelegate&>(delegate), operation, mode, ctx, call);
            }
            return;
        } catch (const NonRepeatable& ex) {
            attempts = ZulInternal::handleNonRepeatable(proxy, ex, mode, attempts);
        } catch (const LocalException& ex) {
            attempts = proxy.zul_handleException(ex, attempts);
        }
    }
}

}  // namespace Zul::Generated
