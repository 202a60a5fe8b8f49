#pragma once

#include "runtime/Protocol.h"

#include <Zul/Current.h>
#include <Zul/Object.h>

#include <cstdint>
#include <string>

namespace ZulInternal {

class Instance;
class ObjectAdapterI;

// A request taken off the wire, owning its in-parameters, waiting for
// dispatch.
struct IncomingRequest {
    std::int32_t requestId = 0;  // 0: no reply expected
    Zul::Identity id;
    std::string facet;
    std::string operation;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::Context ctx;
    Zul::ByteSeq params;

    static IncomingRequest fromHeader(Protocol::RequestHeader& h);
    // Roughly what the request holds in memory, for queue limits.
    std::size_t footprint() const noexcept { return params.size() + operation.size() + 128; }
};

// The outcome of one dispatch, ready to be written as a reply or raised at
// a collocated caller.
struct DispatchResult {
    Zul::DispatchStatus status = Zul::DispatchStatus::OK;
    Zul::ByteSeq payload;  // OK: results; UserException: the written exception
    Zul::Identity id;      // ObjectNotExist, FacetNotExist, OperationNotExist
    std::string facet;
    std::string operation;
    std::string text;      // the Unknown* kinds
};

// Runs servant->dispatch and turns everything it raises into a result:
// user exceptions (status 1), the request failures (2-4, with the identity,
// facet and operation of the request when the exception has none), other
// middleware failures (5, their text), undeclared user exceptions reported
// by the servant as UnknownUserException (6), anything else (7).
DispatchResult dispatchToServant(Zul::Object& servant, Zul::ByteSeq&& params,
                                 const Zul::Current& current);

// Finds the servant of the request on `adapter` and dispatches it; a
// missing identity gives ObjectNotExist, a missing facet FacetNotExist.
DispatchResult dispatchRequest(ObjectAdapterI& adapter, const Zul::ConnectionPtr& con,
                               IncomingRequest& request);

// A whole Reply frame for `result`.
Zul::ByteSeq makeReplyFrame(std::int32_t requestId, const DispatchResult& result);

// Raises the failure that a reply status 2-7 stands for at the caller.
[[noreturn]] void raiseReplyFailure(Zul::Byte status, const Zul::Identity& id, const std::string& facet,
                                    const std::string& operation, const std::string& text);

}  // namespace ZulInternal
