#pragma once

#include <Zul/Current.h>
#include <Zul/Object.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/IncomingRequest.h"
#include "runtime/Invocation.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/Protocol.h"

namespace ZulInternal {

class Instance;

// The outcome of one dispatch, ready to be written as a reply or raised at
// a collocated caller.
struct DispatchResult {
    Zul::DispatchStatus status = Zul::DispatchStatus::OK;
    Zul::ByteSeq payload;  // OK: results; UserException: the written exception
    Zul::Identity id;      // ObjectNotExist, FacetNotExist, OperationNotExist
    std::string facet;
    std::string operation;
    std::string text;       // the Unknown* kinds
    bool deferred = false;  // the servant took the reply over (Zul::DeferredReply)
};

// The servant of the request `requestId`, being dispatched on this thread,
// takes its reply over (Zul::DeferredReply::defer).
void markReplyDeferred(std::int32_t requestId) noexcept;

// Runs servant->dispatch and turns everything it raises into a result:
// user exceptions (status 1), the request failures (2-4, with the identity,
// facet and operation of the request when the exception has none), other
// middleware failures (5, their text), undeclared user exceptions reported
// by the servant as UnknownUserException (6), anything else (7).
DispatchResult dispatchToServant(Zul::Object& servant, Zul::ByteSeq&& params, const Zul::Current& current);
// The same for in-parameters that stay where they are: a Blobject (the
// servant as a Blobject, or null) gets them through zul_invokeSpan without
// a copy; another servant gets a copy.
DispatchResult dispatchToServant(Zul::Object& servant, Zul::Blobject* blobject, std::span<const Zul::Byte> params,
                                 const Zul::Current& current);

// Finds the servant of the request on `adapter` and dispatches it, and the
// requests of its run after it; a missing identity gives ObjectNotExist, a
// missing facet FacetNotExist.
// `cache` (optional) carries the last lookup, and the Current filled in
// for the last request, from one request to the next of the same
// dispatching thread.
DispatchResult dispatchRequest(ObjectAdapterI& adapter, const Zul::ConnectionPtr& con, IncomingRequest& request,
                               ObjectAdapterI::ServantCache* cache = nullptr);

// A whole Reply frame for `result`.
Zul::ByteSeq makeReplyFrame(std::int32_t requestId, const DispatchResult& result);

// Raises the failure that a reply status 2-7 stands for at the caller.
[[noreturn]] void raiseReplyFailure(Zul::Byte status, const Zul::Identity& id, const std::string& facet,
                                    const std::string& operation, const std::string& text);

}  // namespace ZulInternal
