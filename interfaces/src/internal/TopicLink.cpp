// TopicLink: servant type queries and dispatch, and the proxy's forward.
#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/Incoming.h>
#include <Zul/UserException.h>

#include "CorvaneInternalChecksums.h"
#include "DispatchTable.h"
#include "ProxyCall.h"

namespace CorvaneInternal {

namespace {

using CorvaneDetail::NameTable;
using Zul::DispatchStatus;

// Both zul_isA and zul_ids answer from this table. zul_staticId spells the first name a second
// time, so the two must change together.
constexpr NameTable<2> kIds = {"::Corvane::TopicLink", "::Zul::Object"};
static_assert(CorvaneDetail::isStrictlySorted(kIds));

// The position of a name here is its case label in dispatch. A name inserted in sorted order
// shifts the ones after it: with a new name between "forward" and "zul_id", zul_id moves from 1 to
// 2 and the labels must follow. The assertion checks the order only, not the labels.
constexpr NameTable<5> kOperations = {"forward", "zul_id", "zul_ids", "zul_isA", "zul_ping"};
static_assert(CorvaneDetail::isStrictlySorted(kOperations));

// The checksums of both internal interfaces are registered with this file,
// which every user of the internal interfaces links.
struct ChecksumRegistration {
    ChecksumRegistration() {
        for (const auto& [typeId, checksum] : kInterfaceChecksums) {
            Zul::registerInterfaceChecksum(std::string(typeId), std::string(checksum));
        }
    }
};
// Exists only for the effect of its constructor, which runs while this file's statics are
// initialised.
const ChecksumRegistration kRegistration;

}  // namespace

const std::string& TopicLink::zul_staticId() {
    static const std::string id = "::Corvane::TopicLink";
    return id;
}

bool TopicLink::zul_isA(const std::string& typeId, const Zul::Current&) const {
    return CorvaneDetail::findName(kIds, typeId).has_value();
}

Zul::StringSeq TopicLink::zul_ids(const Zul::Current&) const {
    return CorvaneDetail::toStringSeq(kIds);
}

std::string TopicLink::zul_id(const Zul::Current&) const { return zul_staticId(); }

DispatchStatus TopicLink::dispatch(ZulInternal::Incoming& in, const Zul::Current& current) {
    auto pos = CorvaneDetail::findName(kOperations, current.operation);
    // Tests whether a position was found, not the position itself: "forward" is at 0 and must not
    // be taken for unknown.
    if (!pos) return DispatchStatus::OperationNotExist;
    switch (*pos) {
        case 0:
            return dispatchForward(in, current);
        case 1:
            return dispatchId(in, current);
        case 2:
            return dispatchIds(in, current);
        case 3:
            return dispatchIsA(in, current);
        case 4:
            return dispatchPing(in, current);
    }
    return DispatchStatus::OperationNotExist;
}

// Reads the arguments in the order in which forwardImpl writes them: op, mode, data, context. A
// change to one side needs the same change in the other. The context read here is an argument of
// the operation, apart from the call's own in current. Nothing is written back, which matches
// noResult on the proxy's side.
DispatchStatus TopicLink::dispatchForward(ZulInternal::Incoming& in, const Zul::Current& current) {
    std::string op;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::ByteSeq data;
    Zul::Context context;
    in.is().read(op);
    in.is().read(mode);
    in.is().read(data);
    in.is().read(context);
    forward(op, mode, data, context, current);
    return DispatchStatus::OK;
}

// The proxy is written as its base type, so unmarshal has to read an ObjectPrx and cast it back.
void marshal(ZulInternal::MarshalStream& os, const TopicLinkPrx& v) { os.write(Zul::ObjectPrx(v)); }

void unmarshal(ZulInternal::MarshalStream& is, TopicLinkPrx& v) {
    Zul::ObjectPrx proxy;
    is.read(proxy);
    v = TopicLinkPrx::uncheckedCast(proxy);
}

const std::string& TopicLinkProxy::zul_staticId() { return TopicLink::zul_staticId(); }

void TopicLinkProxy::forward(const std::string& op, Zul::OperationMode mode,
                             const Zul::ByteSeq& data, const Zul::Context& context) {
    // Null says that the caller gave no context for this call, which stays distinct from giving an
    // empty one.
    forwardImpl(op, mode, data, context, nullptr);
}

void TopicLinkProxy::forward(const std::string& op, Zul::OperationMode mode,
                             const Zul::ByteSeq& data, const Zul::Context& context,
                             const Zul::Context& ctx) {
    forwardImpl(op, mode, data, context, &ctx);
}

void TopicLinkProxy::forwardImpl(const std::string& op, Zul::OperationMode mode,
                                 const Zul::ByteSeq& data, const Zul::Context& context,
                                 const Zul::Context* ctx) {
    static const std::string operation = "forward";
    // The call itself goes out as Normal whatever `mode` says, since `mode` is only data for the
    // receiver. Of the two lambdas, one hands the arguments straight to a servant and the other
    // writes them to a stream. Both capture by reference, so they must not be run after this
    // method has returned.
    CorvaneDetail::invoke<TopicLink>(
        *this, operation, Zul::OperationMode::Normal, ctx, CorvaneDetail::Raises<>{},
        [&](TopicLink& servant, const Zul::Current& current) {
            servant.forward(op, mode, data, context, current);
        },
        [&](ZulInternal::MarshalStream& os) {
            os.write(op);
            os.write(mode);
            os.write(data);
            os.write(context);
        },
        CorvaneDetail::noResult);
}

}  // namespace CorvaneInternal
