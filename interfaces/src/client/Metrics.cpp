// Servant side of Metrics: type queries and the dispatch of its operations;
// registers the checksum of the interface, computed by the build from
// CorvaneMetrics.zdl, when the library is loaded.
#include <Corvane/Metrics.h>
#include <Zul/Incoming.h>
#include <Zul/UserException.h>

#include "CorvaneMetricsChecksums.h"
#include "DispatchTable.h"

namespace Corvane {

namespace {

using CorvaneDetail::NameTable;
using Zul::DispatchStatus;

constexpr NameTable<2> kIds = {"::Corvane::Metrics", "::Zul::Object"};
static_assert(CorvaneDetail::isStrictlySorted(kIds));

// The position of a name is its case label in dispatch, so a name added in the middle shifts the
// labels after it. Order is by character: getTopic (1) precedes the longer getTopicMetrics (2),
// and zul_ids precedes zul_isA because d sorts before s.
constexpr NameTable<7> kOperations = {"getProcessMetrics", "getTopic", "getTopicMetrics", "zul_id",
                                      "zul_ids",           "zul_isA",  "zul_ping"};
// Strict order also rules out duplicates, so a name can have only one position.
static_assert(CorvaneDetail::isStrictlySorted(kOperations));

struct ChecksumRegistration {
    ChecksumRegistration() {
        for (const auto& [typeId, checksum] : CorvaneMetrics::kInterfaceChecksums) {
            Zul::registerInterfaceChecksum(std::string(typeId), std::string(checksum));
        }
    }
};
// Exists only for the side effect of its constructor, which runs once during static
// initialization.
const ChecksumRegistration kRegistration;

}  // namespace

const std::string& Metrics::zul_staticId() {
    // A function-local static is built on first use, so a caller running during static
    // initialization still gets a finished string.
    static const std::string id = "::Corvane::Metrics";
    return id;
}

bool Metrics::zul_isA(const std::string& typeId, const Zul::Current&) const {
    // Only membership counts here; the position found is dropped. An id outside the table, such as
    // ::Corvane::Topic, gives false.
    return CorvaneDetail::findName(kIds, typeId).has_value();
}

Zul::StringSeq Metrics::zul_ids(const Zul::Current&) const {
    return CorvaneDetail::toStringSeq(kIds);
}

std::string Metrics::zul_id(const Zul::Current&) const { return zul_staticId(); }

DispatchStatus Metrics::dispatch(ZulInternal::Incoming& in, const Zul::Current& current) {
    auto pos = CorvaneDetail::findName(kOperations, current.operation);
    // An unknown name is answered by status alone, before any argument is read.
    if (!pos) return DispatchStatus::OperationNotExist;
    switch (*pos) {
        case 0:
            return dispatchGetProcessMetrics(in, current);
        case 1:
            return dispatchGetTopic(in, current);
        case 2:
            return dispatchGetTopicMetrics(in, current);
        case 3:
            return dispatchId(in, current);
        case 4:
            return dispatchIds(in, current);
        case 5:
            return dispatchIsA(in, current);
        case 6:
            return dispatchPing(in, current);
    }
    // Reached only if the table holds a name that has no case above.
    return DispatchStatus::OperationNotExist;
}

DispatchStatus Metrics::dispatchGetProcessMetrics(ZulInternal::Incoming& in,
                                                  const Zul::Current& current) {
    marshal(in.os(), getProcessMetrics(current));
    return DispatchStatus::OK;
}

DispatchStatus Metrics::dispatchGetTopicMetrics(ZulInternal::Incoming& in,
                                                const Zul::Current& current) {
    marshal(in.os(), getTopicMetrics(current));
    return DispatchStatus::OK;
}

DispatchStatus Metrics::dispatchGetTopic(ZulInternal::Incoming& in, const Zul::Current& current) {
    std::string name;
    in.is().read(name);
    try {
        // getTopic runs before marshal is entered, so when it throws NoSuchTopic no part of a
        // result has been written ahead of the exception.
        marshal(in.os(), getTopic(name, current));
    } catch (const NoSuchTopic& ex) {
        in.os().writeException(ex);
        return DispatchStatus::UserException;
    }
    return DispatchStatus::OK;
}

}  // namespace Corvane
