// TopicInternal: servant type queries and dispatch, and the proxy's
// getLinkProxy.
#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/Incoming.h>

#include "DispatchTable.h"
#include "ProxyCall.h"

namespace CorvaneInternal {

namespace {

using CorvaneDetail::NameTable;
using Zul::DispatchStatus;

// Lists the Topic id too, so zul_isA answers true for a caller that knows only the public
// interface.
constexpr NameTable<3> kIds = {"::Corvane::Topic", "::Corvane::TopicInternal", "::Zul::Object"};
static_assert(CorvaneDetail::isStrictlySorted(kIds));

// Holds the Topic operations again, because dispatch below handles them itself and does not pass
// unknown names on to Topic::dispatch. An operation added to Topic must be added here as well.
// getLinkProxy takes position 2, so getName is 3 here but 2 in Topic's table.
constexpr NameTable<13> kOperations = {
    "destroy", "getLinkInfoSeq", "getLinkProxy", "getName", "getPublisher", "link",    "subscribe",
    "unlink",  "unsubscribe",    "zul_id",       "zul_ids", "zul_isA",      "zul_ping"};
// Strict order keeps names unique, so an inherited operation cannot be entered twice.
static_assert(CorvaneDetail::isStrictlySorted(kOperations));

}  // namespace

const std::string& TopicInternal::zul_staticId() {
    static const std::string id = "::Corvane::TopicInternal";
    return id;
}

bool TopicInternal::zul_isA(const std::string& typeId, const Zul::Current&) const {
    return CorvaneDetail::findName(kIds, typeId).has_value();
}

Zul::StringSeq TopicInternal::zul_ids(const Zul::Current&) const {
    return CorvaneDetail::toStringSeq(kIds);
}

// Reports the most derived id, not the ::Corvane::Topic that the public interface would give.
std::string TopicInternal::zul_id(const Zul::Current&) const { return zul_staticId(); }

DispatchStatus TopicInternal::dispatch(ZulInternal::Incoming& in, const Zul::Current& current) {
    auto pos = CorvaneDetail::findName(kOperations, current.operation);
    if (!pos) return DispatchStatus::OperationNotExist;
    // The labels belong to this file's table and cannot be copied from Topic::dispatch: link is 5
    // here and 4 there. The handlers for the public operations are the ones Topic uses, so the
    // argument formats agree.
    switch (*pos) {
        case 0:
            return dispatchDestroy(in, current);
        case 1:
            return dispatchGetLinkInfoSeq(in, current);
        case 2:
            return dispatchGetLinkProxy(in, current);
        case 3:
            return dispatchGetName(in, current);
        case 4:
            return dispatchGetPublisher(in, current);
        case 5:
            return dispatchLink(in, current);
        case 6:
            return dispatchSubscribe(in, current);
        case 7:
            return dispatchUnlink(in, current);
        case 8:
            return dispatchUnsubscribe(in, current);
        case 9:
            return dispatchId(in, current);
        case 10:
            return dispatchIds(in, current);
        case 11:
            return dispatchIsA(in, current);
        case 12:
            return dispatchPing(in, current);
    }
    // Needed for a table entry without a case; the 13 present names have the cases 0 to 12.
    return DispatchStatus::OperationNotExist;
}

DispatchStatus TopicInternal::dispatchGetLinkProxy(ZulInternal::Incoming& in,
                                                   const Zul::Current& current) {
    // getLinkProxy declares no user exception, so there is nothing to catch, and what it throws
    // goes on to the caller.
    marshal(in.os(), getLinkProxy(current));
    return DispatchStatus::OK;
}

void marshal(ZulInternal::MarshalStream& os, const TopicInternalPrx& v) {
    // Goes out as the base proxy, the same form TopicPrx uses.
    os.write(Zul::ObjectPrx(v));
}

void unmarshal(ZulInternal::MarshalStream& is, TopicInternalPrx& v) {
    Zul::ObjectPrx proxy;
    is.read(proxy);
    // The cast is unchecked, so decoding does not ask the target whether it supports the
    // interface.
    v = TopicInternalPrx::uncheckedCast(proxy);
}

const std::string& TopicInternalProxy::zul_staticId() { return TopicInternal::zul_staticId(); }

TopicLinkPrx TopicInternalProxy::getLinkProxy() { return getLinkProxyImpl(nullptr); }
TopicLinkPrx TopicInternalProxy::getLinkProxy(const Zul::Context& ctx) {
    return getLinkProxyImpl(&ctx);
}

// Same scheme as the public proxies, with an empty Raises to match the handler above. Idempotent,
// since asking again for the proxy has no further effect.
TopicLinkPrx TopicInternalProxy::getLinkProxyImpl(const Zul::Context* ctx) {
    static const std::string operation = "getLinkProxy";
    // Comes before invoke because the link proxy has to be read from a reply.
    zul_checkTwowayOnly(operation);
    return CorvaneDetail::invoke<TopicInternal>(
        *this, operation, Zul::OperationMode::Idempotent, ctx, CorvaneDetail::Raises<>{},
        [](TopicInternal& servant, const Zul::Current& current) {
            return servant.getLinkProxy(current);
        },
        CorvaneDetail::noArgs,
        [](ZulInternal::MarshalStream& is) {
            TopicLinkPrx result;
            // Resolved by the type of result, so the overload for TopicLinkPrx is used and not the
            // one for TopicInternalPrx above.
            unmarshal(is, result);
            return result;
        });
}

}  // namespace CorvaneInternal
