// Servant side of Topic: type queries and the dispatch of its operations.
#include <Corvane/Corvane.h>
#include <Zul/Incoming.h>

#include "DispatchTable.h"

namespace Corvane {

namespace {

using CorvaneDetail::NameTable;
using Zul::DispatchStatus;

constexpr NameTable<2> kIds = {"::Corvane::Topic", "::Zul::Object"};
static_assert(CorvaneDetail::isStrictlySorted(kIds));

// Dispatch switches on the position in this table, so names and case labels have to change
// together. Inserting getCost before getLinkInfoSeq, for example, would move getLinkInfoSeq from 1
// to 2 and push up the labels that follow.
constexpr NameTable<12> kOperations = {"destroy", "getLinkInfoSeq", "getName", "getPublisher",
                                       "link",    "subscribe",      "unlink",  "unsubscribe",
                                       "zul_id",  "zul_ids",        "zul_isA", "zul_ping"};
// Stops the build when a name is out of order or listed twice.
static_assert(CorvaneDetail::isStrictlySorted(kOperations));

}  // namespace

const std::string& Topic::zul_staticId() {
    static const std::string id = "::Corvane::Topic";
    return id;
}

bool Topic::zul_isA(const std::string& typeId, const Zul::Current&) const {
    // Exact match against the two ids in kIds, so a Topic also answers true for the base
    // ::Zul::Object.
    return CorvaneDetail::findName(kIds, typeId).has_value();
}

Zul::StringSeq Topic::zul_ids(const Zul::Current&) const {
    return CorvaneDetail::toStringSeq(kIds);
}

std::string Topic::zul_id(const Zul::Current&) const { return zul_staticId(); }

DispatchStatus Topic::dispatch(ZulInternal::Incoming& in, const Zul::Current& current) {
    auto pos = CorvaneDetail::findName(kOperations, current.operation);
    // Leaves before touching the input stream, so the arguments of an unknown operation stay
    // unread.
    if (!pos) return DispatchStatus::OperationNotExist;
    switch (*pos) {
        case 0:
            return dispatchDestroy(in, current);
        case 1:
            return dispatchGetLinkInfoSeq(in, current);
        case 2:
            return dispatchGetName(in, current);
        case 3:
            return dispatchGetPublisher(in, current);
        case 4:
            return dispatchLink(in, current);
        case 5:
            return dispatchSubscribe(in, current);
        case 6:
            return dispatchUnlink(in, current);
        case 7:
            return dispatchUnsubscribe(in, current);
        case 8:
            return dispatchId(in, current);
        case 9:
            return dispatchIds(in, current);
        case 10:
            return dispatchIsA(in, current);
        case 11:
            return dispatchPing(in, current);
    }
    // Covers a position without a case, and gives the function a value on that path.
    return DispatchStatus::OperationNotExist;
}

DispatchStatus Topic::dispatchGetName(ZulInternal::Incoming& in, const Zul::Current& current) {
    // A plain string is written by the stream itself; the module's own types go through the
    // marshal overloads.
    in.os().write(getName(current));
    return DispatchStatus::OK;
}

DispatchStatus Topic::dispatchGetPublisher(ZulInternal::Incoming& in, const Zul::Current& current) {
    in.os().write(getPublisher(current));
    return DispatchStatus::OK;
}

DispatchStatus Topic::dispatchSubscribe(ZulInternal::Incoming& in, const Zul::Current& current) {
    QoS qos;
    Zul::ObjectPrx subscriber;
    // Arguments must be read in the order subscribeImpl writes them: qos first, then the
    // subscriber.
    in.is().read(qos);
    in.is().read(subscriber);
    subscribe(qos, subscriber, current);
    // No result is written; the status alone reports success.
    return DispatchStatus::OK;
}

DispatchStatus Topic::dispatchUnsubscribe(ZulInternal::Incoming& in, const Zul::Current& current) {
    Zul::ObjectPrx subscriber;
    in.is().read(subscriber);
    unsubscribe(subscriber, current);
    return DispatchStatus::OK;
}

DispatchStatus Topic::dispatchLink(ZulInternal::Incoming& in, const Zul::Current& current) {
    TopicPrx topic;
    std::int32_t cost = 0;
    // The topic needs the module's own unmarshal, which rebuilds the typed proxy by an unchecked
    // cast, while the cost is read by the stream.
    unmarshal(in.is(), topic);
    in.is().read(cost);
    // The reads stay outside the try block, which is there only for the exception link declares.
    // Other exceptions pass on to the caller of dispatch.
    try {
        link(topic, cost, current);
    } catch (const LinkExists& ex) {
        in.os().writeException(ex);
        return DispatchStatus::UserException;
    }
    return DispatchStatus::OK;
}

DispatchStatus Topic::dispatchUnlink(ZulInternal::Incoming& in, const Zul::Current& current) {
    TopicPrx topic;
    unmarshal(in.is(), topic);
    try {
        unlink(topic, current);
    } catch (const NoSuchLink& ex) {
        in.os().writeException(ex);
        // Tells the caller of dispatch that the output holds an exception and not a result.
        return DispatchStatus::UserException;
    }
    return DispatchStatus::OK;
}

DispatchStatus Topic::dispatchGetLinkInfoSeq(ZulInternal::Incoming& in,
                                             const Zul::Current& current) {
    // The returned sequence is a temporary that lives until marshal has finished with it.
    marshal(in.os(), getLinkInfoSeq(current));
    return DispatchStatus::OK;
}

// The stream parameter is unnamed because destroy has neither arguments nor a result.
DispatchStatus Topic::dispatchDestroy(ZulInternal::Incoming&, const Zul::Current& current) {
    destroy(current);
    return DispatchStatus::OK;
}

}  // namespace Corvane
