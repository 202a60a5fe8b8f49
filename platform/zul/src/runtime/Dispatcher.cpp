/*
 * Runs incoming requests on their servants and turns every outcome, a return or an exception, into
 * a DispatchResult that can be encoded as a reply. dispatchRequest fills the Current, looks up the
 * servant and dispatches the first request, then the rest of its run, whose results are dropped.
 * All but the blobject calls of a run pass through guardedDispatch, which holds the exception
 * mapping. A thread-local id, set by markReplyDeferred while the servant runs, tells
 * guardedDispatch that the reply will come later. raiseReplyFailure goes the other way, from a
 * status to an exception.
 */
#include "runtime/Dispatcher.h"

#include <Zul/Generated.h>
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/UserException.h>

#include <optional>

#include "runtime/Instance.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/ReactorWatch.h"

namespace ZulInternal {

namespace {

// The request whose reply the servant being dispatched on this thread took
// over; 0 for none. Saved and restored around each dispatch, so that a
// nested dispatch leaves the outer one's alone.
thread_local std::int32_t t_deferredRequest = 0;

void fillRequestFailure(DispatchResult& r, Zul::DispatchStatus status, const Zul::RequestFailedException& ex,
                        const Zul::Current& current) {
    r.status = status;
    // A servant may throw without naming the object, so an identity with both parts empty is
    // replaced by the one of the request.
    r.id = ex.id.name.empty() && ex.id.category.empty() ? current.id : ex.id;
    // An empty facet can be a real value, so it is replaced only if the operation is empty too: an
    // exception with facet "" and operation "get" keeps the "", even when the request named
    // another facet.
    r.facet = ex.facet.empty() && ex.operation.empty() ? current.facet : ex.facet;
    r.operation = ex.operation.empty() ? current.operation : ex.operation;
}

// Runs `call(instance, out)`, the dispatch proper, and turns its outcome
// into a result (see dispatchToServant).
template <typename Call>
DispatchResult guardedDispatch(const Zul::Current& current, Call&& call) {
    DispatchResult r;
    Instance* instance = static_cast<ObjectAdapterI*>(current.adapter.get())->instance();
    MarshalStream out(instance);
    const std::int32_t outerDeferred = t_deferredRequest;
    // Without this reset, a mark left by the outer dispatch would count for a nested one that
    // happens to carry the same id, say 7 for both.
    t_deferredRequest = 0;
    struct Restore {
        std::int32_t value;
        ~Restore() { t_deferredRequest = value; }
    } restore{outerDeferred};
    // Handlers are tried from top to bottom, so one for a base type must stay below those for its
    // derived types, or the more exact status is lost. Each starts from a fresh DispatchResult,
    // which drops whatever was filled in before the throw.
    try {
        r.status = call(instance, out);
        // All three conditions are needed: a failed dispatch reports its failure at once, a
        // request with id 0 has no reply to put off, and the mark must be for this very request.
        r.deferred =
            r.status == Zul::DispatchStatus::OK && current.requestId != 0 && t_deferredRequest == current.requestId;
        switch (r.status) {
            case Zul::DispatchStatus::OK:
            case Zul::DispatchStatus::UserException:
                // For UserException the servant has already written the exception into the stream,
                // so both outcomes hand over the bytes as they are, swapped rather than copied.
                r.payload.swap(out.bytes());
                break;
            case Zul::DispatchStatus::ObjectNotExist:
            case Zul::DispatchStatus::FacetNotExist:
            case Zul::DispatchStatus::OperationNotExist:
                r.id = current.id;
                r.facet = current.facet;
                r.operation = current.operation;
                break;
            default:
                r.text = "dispatch of `" + current.operation + "' reported status " +
                         std::to_string(static_cast<int>(r.status));
                break;
        }
    } catch (const Zul::UserException& ex) {
        r = DispatchResult();
        r.status = Zul::DispatchStatus::UserException;
        // The stream `out` may already hold part of a result, so the exception is encoded into one
        // of its own.
        MarshalStream os(instance);
        os.writeException(ex);
        r.payload.swap(os.bytes());
    } catch (const Zul::ObjectNotExistException& ex) {
        r = DispatchResult();
        fillRequestFailure(r, Zul::DispatchStatus::ObjectNotExist, ex, current);
    } catch (const Zul::FacetNotExistException& ex) {
        r = DispatchResult();
        fillRequestFailure(r, Zul::DispatchStatus::FacetNotExist, ex, current);
    } catch (const Zul::OperationNotExistException& ex) {
        r = DispatchResult();
        fillRequestFailure(r, Zul::DispatchStatus::OperationNotExist, ex, current);
    } catch (const Zul::UnknownUserException& ex) {
        r = DispatchResult();
        r.status = Zul::DispatchStatus::UnknownUserException;
        r.text = ex.unknown;
    } catch (const Zul::UnknownLocalException& ex) {
        r = DispatchResult();
        r.status = Zul::DispatchStatus::UnknownLocalException;
        r.text = ex.unknown;
    } catch (const Zul::UnknownException& ex) {
        r = DispatchResult();
        r.status = Zul::DispatchStatus::UnknownException;
        r.text = ex.unknown;
    } catch (const Zul::LocalException& ex) {
        r = DispatchResult();
        r.status = Zul::DispatchStatus::UnknownLocalException;
        r.text = ex.message();  // the caller needs no source location of this process
    } catch (const ZulUtil::Exception& ex) {
        r = DispatchResult();
        r.status = Zul::DispatchStatus::UnknownException;
        r.text = ex.message();
    } catch (const std::exception& ex) {
        r = DispatchResult();
        r.status = Zul::DispatchStatus::UnknownException;
        r.text = std::string("std::exception: ") + ex.what();
    } catch (...) {
        r = DispatchResult();
        r.status = Zul::DispatchStatus::UnknownException;
        r.text = "unknown C++ exception";
    }
    return r;
}

}  // namespace

DispatchResult dispatchToServant(Zul::Object& servant, Zul::ByteSeq&& params, const Zul::Current& current) {
    return guardedDispatch(current, [&](Instance* instance, MarshalStream& out) {
        MarshalStream in(instance);
        // The swap takes the caller's bytes without a copy; `params` is left with what the new
        // stream held.
        in.bytes().swap(params);
        return servant.dispatch(in, out, current);
    });
}

// The span is only borrowed and must stay valid until the call returns. A blobject reads it in
// place; any other servant gets a copy, because MarshalStream works on its own bytes.
DispatchResult dispatchToServant(Zul::Object& servant, Zul::Blobject* blobject, std::span<const Zul::Byte> params,
                                 const Zul::Current& current) {
    return guardedDispatch(current, [&](Instance* instance, MarshalStream& out) {
        if (blobject) {
            const bool ok = blobject->zul_invokeSpan(params, out.bytes(), current);
            // False from a blobject means that the bytes it wrote are an encoded user exception,
            // not a failure to run.
            return ok ? Zul::DispatchStatus::OK : Zul::DispatchStatus::UserException;
        }
        MarshalStream in(instance);
        in.bytes().assign(params.begin(), params.end());
        return servant.dispatch(in, out, current);
    });
}

namespace {

// The requests of a run after its first, to the servant found for the
// first. They are oneway or batched, so their outcomes go nowhere: what a servant
// raises is dropped, as dispatchToServant's result would be.
void dispatchRun(Zul::Object& servant, Zul::Blobject* blobject, const Protocol::RequestRun& run,
                 const Zul::Current& current) {
    // One output buffer serves the whole run. It is cleared after each call, even one that threw,
    // so that no request finds the bytes of the one before, and the catch inside the loop lets the
    // remaining requests go on.
    if (blobject) {
        Zul::ByteSeq out;
        run.forEach([&](const Zul::Byte* params, std::size_t size) {
            ReactorWatch::InlineSection::requestDispatched();
            try {
                blobject->zul_invokeSpan(std::span<const Zul::Byte>(params, size), out, current);
            } catch (...) {
            }
            out.clear();
        });
        return;
    }
    // The operation is looked up once for the run when the servant says
    // which routine its dispatch() would run.
    const Zul::Object::Routine routine = servant.zul_routine(current.operation);
    run.forEach([&](const Zul::Byte* params, std::size_t size) {
        ReactorWatch::InlineSection::requestDispatched();
        // Without a routine, the servant's own dispatch() has to find the operation for each
        // request. The null blobject is right here, since the blobject case has returned above.
        if (!routine) {
            dispatchToServant(servant, nullptr, std::span<const Zul::Byte>(params, size), current);
            return;
        }
        // The guard is taken per request, so an exception ends that request and not the run.
        guardedDispatch(current, [&](Instance* instance, MarshalStream& out) {
            MarshalStream in(instance);
            in.bytes().assign(params, params + size);
            return (servant.*routine)(in, out, current);
        });
    });
}

}  // namespace

DispatchResult dispatchRequest(ObjectAdapterI& adapter, const Zul::ConnectionPtr& con, IncomingRequest& request,
                               ObjectAdapterI::ServantCache* cache) {
    // The requests of one batch share a Current: its strings keep their
    // room from one request to the next, and its handles are set once.
    std::optional<Zul::Current> local;
    // With a cache, the Current still holds the values of the previous request, so every field
    // that can differ must be set again below. Without one, a fresh Current lives just for this
    // call.
    Zul::Current& current = cache ? cache->current : local.emplace();
    if (current.adapter.get() != &adapter) current.adapter = &adapter;
    if (current.con.get() != con.get()) current.con = con;
    auto set = [](std::string& to, std::string_view from) {
        if (to != from) to.assign(from);
    };
    Protocol::RequestHeader& header = request.header;
    set(current.id.name, header.name);
    set(current.id.category, header.category);
    set(current.facet, header.facet);
    set(current.operation, header.operation);
    current.mode = header.mode;
    if (!header.ctx.empty()) {
        current.ctx = std::move(header.ctx);
    } else if (!current.ctx.empty()) {
        // A request without a context must not see the one that an earlier request left in the
        // shared Current.
        current.ctx.clear();
    }
    current.requestId = header.requestId;

    ReactorWatch::InlineSection::requestDispatched();
    // Taken before the lookup and held until the function returns, so it spans the first request
    // and its whole run.
    ObjectAdapterI::DispatchGuard guard(adapter);
    Zul::ObjectPtr servant = cache ? adapter.findFacetCached(current.id, current.facet, *cache)
                                   : adapter.findFacet(current.id, current.facet);
    if (!servant) {
        DispatchResult r;
        // The further lookups are made only on a miss, to tell the two failures apart: an identity
        // the adapter knows under another facet gives FacetNotExist, an unknown one
        // ObjectNotExist. The run is not dispatched either, as it goes to the same servant.
        r.status = adapter.find(current.id) || adapter.hasIdentity(current.id) ? Zul::DispatchStatus::FacetNotExist
                                                                               : Zul::DispatchStatus::ObjectNotExist;
        r.id = current.id;
        r.facet = current.facet;
        r.operation = current.operation;
        return r;
    }
    // One cast, or the cached pointer, serves the first request and the whole run.
    Zul::Blobject* blobject = cache ? cache->blobject : dynamic_cast<Zul::Blobject*>(servant.get());
    DispatchResult r =
        dispatchToServant(*servant, blobject, std::span<const Zul::Byte>(header.params, header.paramsSize), current);
    // The result stays that of the first request; nothing in the run changes it.
    if (header.run.count > 0) dispatchRun(*servant, blobject, header.run, current);
    // The chunk is let go only after the run, the last use of the header's parameter pointers.
    request.chunk = nullptr;
    return r;
}

// The last call wins, and the mark counts only if it equals the id of the request being dispatched
// on this thread. A mark set outside a dispatch has no effect, as the next one starts from 0.
void markReplyDeferred(std::int32_t requestId) noexcept { t_deferredRequest = requestId; }

Zul::ByteSeq makeReplyFrame(std::int32_t requestId, const DispatchResult& result) {
    using namespace Protocol;
    Zul::ByteSeq out;
    // Enough for the payload forms, which then need no second allocation; the identity and text
    // forms may still grow the buffer.
    out.reserve(kHeaderSize + 4 + 1 + kEncapsHeaderSize + result.payload.size());
    writeHeader(out, MessageType::Reply);
    putInt32(out, requestId);
    putByte(out, static_cast<Zul::Byte>(result.status));
    switch (result.status) {
        case Zul::DispatchStatus::OK:
        case Zul::DispatchStatus::UserException:
            // The size written counts the encapsulation's own header, four size bytes and two
            // version bytes, as well as the payload: 10 payload bytes give 16.
            putInt32(out, static_cast<std::int32_t>(result.payload.size() + kEncapsHeaderSize));
            putByte(out, kEncodingMajor);
            putByte(out, kEncodingMinor);
            out.insert(out.end(), result.payload.begin(), result.payload.end());
            break;
        case Zul::DispatchStatus::ObjectNotExist:
        case Zul::DispatchStatus::FacetNotExist:
        case Zul::DispatchStatus::OperationNotExist:
            putIdentity(out, result.id);
            putString(out, result.facet);
            putString(out, result.operation);
            break;
        default:
            putString(out, result.text);
            break;
    }
    // The length of the strings is known only now, so the message size is filled in last.
    patchSize(out, 0, out.size());
    return out;
}

// Never returns normally. Any status outside 2 to 7, including 0 and 1, ends as
// UnknownReplyStatusException, so a caller must deal with replies that carry a payload first.
// Statuses 2 to 4 use the identity, facet and operation, 5 to 7 just the text.
void raiseReplyFailure(Zul::Byte status, const Zul::Identity& id, const std::string& facet,
                       const std::string& operation, const std::string& text) {
    switch (status) {
        case 2:
            throw Zul::ObjectNotExistException(__FILE__, __LINE__, id, facet, operation);
        case 3:
            throw Zul::FacetNotExistException(__FILE__, __LINE__, id, facet, operation);
        case 4:
            throw Zul::OperationNotExistException(__FILE__, __LINE__, id, facet, operation);
        case 5:
            throw Zul::UnknownLocalException(__FILE__, __LINE__, text);
        case 6:
            throw Zul::UnknownUserException(__FILE__, __LINE__, text);
        case 7:
            throw Zul::UnknownException(__FILE__, __LINE__, text);
        default:
            throw Zul::UnknownReplyStatusException(__FILE__, __LINE__,
                                                   "reply carries unknown dispatch status " + std::to_string(status));
    }
}

}  // namespace ZulInternal

namespace Zul::Generated {

// Always throws, whether or not a warning could be logged, so the servant's code after the
// decoding is not reached. The new exception adds the operation and identity to the message of the
// first.
void undecodableRequest(const Current& current, const MarshalException& failure) {
    const std::string what = "the in-parameters of `" + current.operation + "' for " + identityToString(current.id) +
                             " could not be decoded (" + failure.message() + ")";
    if (auto* adapter = dynamic_cast<ZulInternal::ObjectAdapterI*>(current.adapter.get())) {
        ZulInternal::Instance* instance = adapter->instance();
        // Counted for every such request, apart from the warning below, which is rate-limited.
        instance->counters().requestUndecodable();
        std::string from;
        if (current.con) {
            const std::string peer = current.con->remoteAddress();
            // Without a peer address the connection type is named instead; with no connection at
            // all, `from` stays empty and the sentence still reads well.
            from = peer.empty() ? " over " + current.con->type() : " from " + peer;
        }
        // A oneway or batched request has no reply that could tell its
        // sender; this warning is all anyone hears of it.
        instance->rateLimitedWarning(
            "undecodable",
            (current.requestId == 0 ? "dropped a oneway request" + from + ": " : "refused a request" + from + ": ") +
                what + "; are the sender and this program built from the same definition?");
    }
    throw MarshalException(__FILE__, __LINE__, what);
}

}  // namespace Zul::Generated
