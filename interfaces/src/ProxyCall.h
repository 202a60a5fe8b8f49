#pragma once

// The client-side call path shared by every typed proxy of the interface
// libraries: one attempt on the proxy's current delegate (a remote call
// through a connection, or a direct call of a servant in this process) and
// the retry loop around it. Private to interfaces/.

#include <Zul/MarshalStream.h>
#include <Zul/Current.h>
#include <Zul/LocalException.h>
#include <Zul/Object.h>
#include <Zul/OperationMode.h>
#include <Zul/Proxy.h>
#include <Zul/UserException.h>

#include <string>
#include <utility>

namespace CorvaneDetail {

// The user exceptions an operation declares: raised as themselves at the
// caller. Any other user exception in a reply becomes
// Zul::UnknownUserException.
template <typename... Declared>
struct Raises {};

// Raises the user exception that the reply of `out` carries. A declared one
// is raised as itself, an undeclared one as UnknownUserException (naming its
// type id); a reply that cannot be decoded is a failure after the request
// left, so it is raised as NonRepeatable.
template <typename... Declared>
[[noreturn]] void raiseReplyException(ZulInternal::Outgoing& out, Raises<Declared...>) {
    try {
        out.throwUserException();
    } catch (const Zul::UnknownUserException&) {
        throw;
    } catch (const Zul::UserException& ex) {
        if ((... || (dynamic_cast<const Declared*>(&ex) != nullptr))) throw;
        throw Zul::UnknownUserException(__FILE__, __LINE__, ex.zul_id());
    } catch (const Zul::LocalException& ex) {
        throw ZulInternal::NonRepeatable(ex);
    }
}

// One remote call: opens the request, writes the arguments with
// writeArgs(os), invokes, and returns readResult(is).
//   - a failure while writing abandons the request with that failure;
//   - a failure of invoke() is raised as invoke() raises it (a plain local
//     failure before the request left, NonRepeatable after);
//   - a user exception in the reply: see raiseReplyException;
//   - a failure while reading the reply is raised as NonRepeatable.
template <typename... Declared, typename WriteArgs, typename ReadResult>
auto invokeMarshalled(ZulInternal::MarshalledDelegate& delegate, const std::string& operation,
                      Zul::OperationMode mode, const Zul::Context* ctx, Raises<Declared...> raises,
                      WriteArgs&& writeArgs, ReadResult&& readResult)
    -> decltype(readResult(std::declval<ZulInternal::MarshalStream&>())) {
    ZulInternal::Outgoing out(delegate, operation, mode, ctx);
    try {
        writeArgs(out.os());
    } catch (const Zul::LocalException& ex) {
        out.abort(ex);
    }
    if (!out.invoke()) raiseReplyException(out, raises);
    try {
        return readResult(out.is());
    } catch (const Zul::LocalException& ex) {
        throw ZulInternal::NonRepeatable(ex);
    }
}

// One direct call of a servant served in this process: returns
// call(servant, current). A servant that is not a `Servant` raises
// Zul::OperationNotExistException with the identity, facet and operation of
// the call; a local failure raised by the servant is raised as
// NonRepeatable, since the operation has run.
template <typename Servant, typename Call>
auto invokeCollocated(ZulInternal::CollocatedDelegate& delegate, const std::string& operation,
                      Zul::OperationMode mode, const Zul::Context* ctx, Call&& call)
    -> decltype(call(std::declval<Servant&>(), std::declval<const Zul::Current&>())) {
    Zul::Current current = delegate.makeCurrent(operation, mode, ctx);
    ZulInternal::Direct direct(current);
    auto* servant = dynamic_cast<Servant*>(direct.servant());
    if (servant == nullptr) {
        throw Zul::OperationNotExistException(__FILE__, __LINE__, current.id, current.facet,
                                              current.operation);
    }
    try {
        return call(*servant, current);
    } catch (const Zul::LocalException& ex) {
        throw ZulInternal::NonRepeatable(ex);
    }
}

// The retry loop of a proxy call. Each pass asks the proxy for its current
// delegate and runs attempt(delegate). A plain local failure goes to the
// proxy's retry handler, which raises it or lets the loop try again. A
// NonRepeatable failure (the request may have reached its target) goes to
// the proxy's handler for such failures, which re-raises the failure it
// wraps for an operation of mode Normal (or a proxy that is not twoway) and
// treats it like any other for a Nonmutating or Idempotent one.
template <typename Attempt>
auto invokeWithRetry(Zul::ObjectProxy& proxy, Zul::OperationMode mode, Attempt&& attempt)
    -> decltype(attempt(std::declval<const ZulInternal::DelegatePtr&>())) {
    int attempts = 0;
    for (;;) {
        try {
            return attempt(proxy.zul_delegate());
        } catch (const ZulInternal::NonRepeatable& ex) {
            attempts = proxy.zul_handleException(ex, mode, attempts);
        } catch (const Zul::LocalException& ex) {
            attempts = proxy.zul_handleException(ex, attempts);
        }
    }
}

// The whole call: the retry loop around one attempt on whichever delegate
// the proxy has. `collocated(servant, current)` is the direct call;
// `writeArgs` and `readResult` marshal the remote one.
template <typename Servant, typename... Declared, typename Collocated, typename WriteArgs,
          typename ReadResult>
auto invoke(Zul::ObjectProxy& proxy, const std::string& operation, Zul::OperationMode mode,
            const Zul::Context* ctx, Raises<Declared...> raises, Collocated&& collocated,
            WriteArgs&& writeArgs, ReadResult&& readResult) {
    return invokeWithRetry(proxy, mode, [&](const ZulInternal::DelegatePtr& delegate) {
        if (delegate->isCollocated()) {
            return invokeCollocated<Servant>(
                static_cast<ZulInternal::CollocatedDelegate&>(*delegate), operation, mode, ctx,
                collocated);
        }
        return invokeMarshalled(static_cast<ZulInternal::MarshalledDelegate&>(*delegate), operation,
                                mode, ctx, raises, writeArgs, readResult);
    });
}

// For operations without arguments or without a result.
inline void noArgs(ZulInternal::MarshalStream&) {}
inline void noResult(ZulInternal::MarshalStream&) {}

}  // namespace CorvaneDetail
