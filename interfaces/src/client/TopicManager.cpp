// Servant side of TopicManager: type queries and the dispatch of its
// operations.
#include <Corvane/Corvane.h>
#include <Zul/Incoming.h>

#include "DispatchTable.h"

namespace Corvane {

namespace {

using CorvaneDetail::NameTable;
using Zul::DispatchStatus;

constexpr NameTable<2> kIds = {"::Corvane::TopicManager", "::Zul::Object"};
static_assert(CorvaneDetail::isStrictlySorted(kIds));

// A name's index is its case label in dispatch. Sorting is case-sensitive: retrieveAllTopics (2)
// comes before retrieveTopic (3) because A sorts before T. A new operation goes to its sorted
// place, and the labels behind it move up.
constexpr NameTable<8> kOperations = {"createTopic",
                                      "getInterfaceChecksums",
                                      "retrieveAllTopics",
                                      "retrieveTopic",
                                      "zul_id",
                                      "zul_ids",
                                      "zul_isA",
                                      "zul_ping"};
// A misplaced or repeated name fails here at compile time and not as a wrong call at run time.
static_assert(CorvaneDetail::isStrictlySorted(kOperations));

}  // namespace

const std::string& TopicManager::zul_staticId() {
    // The same text stands in kIds and in TopicManagerProxy::zul_staticId, so a change has to be
    // made in all three places.
    static const std::string id = "::Corvane::TopicManager";
    return id;
}

bool TopicManager::zul_isA(const std::string& typeId, const Zul::Current&) const {
    return CorvaneDetail::findName(kIds, typeId).has_value();
}

Zul::StringSeq TopicManager::zul_ids(const Zul::Current&) const {
    // Gives the ids in table order, which is sorted order and not order of derivation.
    return CorvaneDetail::toStringSeq(kIds);
}

// Returns a copy, unlike zul_staticId, which hands out a reference to the shared string.
std::string TopicManager::zul_id(const Zul::Current&) const { return zul_staticId(); }

DispatchStatus TopicManager::dispatch(ZulInternal::Incoming& in, const Zul::Current& current) {
    auto pos = CorvaneDetail::findName(kOperations, current.operation);
    // Tested before the dereference below, which needs a position to be present.
    if (!pos) return DispatchStatus::OperationNotExist;
    switch (*pos) {
        case 0:
            return dispatchCreateTopic(in, current);
        case 1:
            return dispatchGetInterfaceChecksums(in, current);
        case 2:
            return dispatchRetrieveAllTopics(in, current);
        case 3:
            return dispatchRetrieveTopic(in, current);
        case 4:
            return dispatchId(in, current);
        case 5:
            return dispatchIds(in, current);
        case 6:
            return dispatchIsA(in, current);
        case 7:
            return dispatchPing(in, current);
    }
    // No current position gets here, as the eight names have the cases 0 to 7.
    return DispatchStatus::OperationNotExist;
}

DispatchStatus TopicManager::dispatchCreateTopic(ZulInternal::Incoming& in,
                                                 const Zul::Current& current) {
    std::string name;
    in.is().read(name);
    try {
        // createTopic finishes before marshal starts, so a TopicExists leaves no half-written
        // proxy in the output.
        marshal(in.os(), createTopic(name, current));
    } catch (const TopicExists& ex) {
        in.os().writeException(ex);
        return DispatchStatus::UserException;
    }
    return DispatchStatus::OK;
}

DispatchStatus TopicManager::dispatchRetrieveTopic(ZulInternal::Incoming& in,
                                                   const Zul::Current& current) {
    std::string name;
    in.is().read(name);
    try {
        // NoSuchTopic is the one exception turned into a reply here; anything else retrieveTopic
        // throws leaves this method.
        marshal(in.os(), retrieveTopic(name, current));
    } catch (const NoSuchTopic& ex) {
        in.os().writeException(ex);
        return DispatchStatus::UserException;
    }
    return DispatchStatus::OK;
}

DispatchStatus TopicManager::dispatchRetrieveAllTopics(ZulInternal::Incoming& in,
                                                       const Zul::Current& current) {
    // The dictionary is sent as a count followed by name and proxy pairs. With no topics the reply
    // is just the count 0, not an exception.
    marshal(in.os(), retrieveAllTopics(current));
    return DispatchStatus::OK;
}

DispatchStatus TopicManager::dispatchGetInterfaceChecksums(ZulInternal::Incoming& in,
                                                           const Zul::Current& current) {
    // The checksum dictionary is a Zul type, so the stream writes it without a marshal overload of
    // this module.
    in.os().write(getInterfaceChecksums(current));
    return DispatchStatus::OK;
}

}  // namespace Corvane
