#pragma once

#include <Zul/Config.h>
#include <Zul/Current.h>
#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Zul {

class MarshalStream;

// The outcome of dispatching one request, sent back in its reply.
enum class DispatchStatus : std::uint8_t {
    OK = 0,
    UserException = 1,
    ObjectNotExist = 2,
    FacetNotExist = 3,
    OperationNotExist = 4,
    UnknownLocalException = 5,
    UnknownUserException = 6,
    UnknownException = 7,
};

// Base of every servant. The base-object operations answer from the
// servant's type-id list; dispatch() maps an incoming request onto the
// servant's operations and is what generated servant bases override.
class ZUL_API Object : public ZulUtil::Shared {
public:
    virtual bool zul_isA(const std::string& typeId, const Current& current = Current()) const;
    virtual void zul_ping(const Current& current = Current()) const;
    virtual StringSeq zul_ids(const Current& current = Current()) const;
    virtual std::string zul_id(const Current& current = Current()) const;

    static const std::string& zul_staticId();  // "::Zul::Object"

    // Dispatches a request. `in` holds exactly the request's in-parameters;
    // results and declared user exceptions are written to `out`, which
    // becomes the reply's payload. The base class answers the four
    // base-object operations and OperationNotExist for any other name.
    virtual DispatchStatus dispatch(MarshalStream& in, MarshalStream& out, const Current& current);

    // The routine that dispatch() runs for `operation`, so that a run of
    // batched requests of one operation looks it up once and calls it for
    // each request; null when there is none (then each request goes
    // through dispatch()). Generated servant bases answer from their table
    // of operations; the default has none.
    using Routine = DispatchStatus (Object::*)(MarshalStream& in, MarshalStream& out, const Current& current);
    virtual Routine zul_routine(std::string_view operation) const;

    // The base-object routines, for generated dispatchers.
    DispatchStatus dispatchIsA(MarshalStream& in, MarshalStream& out, const Current& current);
    DispatchStatus dispatchPing(MarshalStream& in, MarshalStream& out, const Current& current);
    DispatchStatus dispatchIds(MarshalStream& in, MarshalStream& out, const Current& current);
    DispatchStatus dispatchId(MarshalStream& in, MarshalStream& out, const Current& current);
};
using ObjectPtr = ZulUtil::Handle<Object>;

// A servant that takes any request undecoded: its in-parameters as bytes
// with its Current. Both entry points return true for success (outParams is
// the result) or false for a user exception (outParams holds it, as written
// by MarshalStream::writeException).
//
// zul_invoke gets in-parameters that are in a buffer of their own: a
// collocated call's. zul_invokeSpan gets a request that arrived over a
// connection or in a datagram, with its in-parameters where they were read:
// valid during the call only. By default zul_invokeSpan copies them into a
// buffer and calls zul_invoke; a servant that uses the bytes only during
// the call, or copies what it keeps, overrides it and saves that copy.
class ZUL_API Blobject : public Object {
public:
    virtual bool zul_invoke(const ByteSeq& inParams, ByteSeq& outParams, const Current& current) = 0;
    virtual bool zul_invokeSpan(std::span<const Byte> inParams, ByteSeq& outParams, const Current& current) {
        return zul_invoke(ByteSeq(inParams.begin(), inParams.end()), outParams, current);
    }
    // Hands the in-parameters' buffer to zul_invoke.
    DispatchStatus dispatch(MarshalStream& in, MarshalStream& out, const Current& current) override;
};
using BlobjectPtr = ZulUtil::Handle<Blobject>;

}  // namespace Zul
