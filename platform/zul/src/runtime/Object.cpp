#include <Zul/Object.h>

#include <Zul/MarshalStream.h>
#include <Zul/Incoming.h>
#include <Zul/ObjectAdapter.h>

#include <algorithm>

namespace Zul {

const std::string& Object::zul_staticId() {
    static const std::string id = "::Zul::Object";
    return id;
}

bool Object::zul_isA(const std::string& typeId, const Current& current) const {
    const StringSeq ids = zul_ids(current);
    return std::binary_search(ids.begin(), ids.end(), typeId);
}

void Object::zul_ping(const Current&) const {}

StringSeq Object::zul_ids(const Current&) const { return StringSeq{zul_staticId()}; }

std::string Object::zul_id(const Current&) const { return zul_staticId(); }

DispatchStatus Object::dispatchIsA(ZulInternal::Incoming& in, const Current& current) {
    std::string id;
    in.is().read(id);
    in.os().write(zul_isA(id, current));
    return DispatchStatus::OK;
}

DispatchStatus Object::dispatchPing(ZulInternal::Incoming&, const Current& current) {
    zul_ping(current);
    return DispatchStatus::OK;
}

DispatchStatus Object::dispatchIds(ZulInternal::Incoming& in, const Current& current) {
    in.os().write(zul_ids(current));
    return DispatchStatus::OK;
}

DispatchStatus Object::dispatchId(ZulInternal::Incoming& in, const Current& current) {
    in.os().write(zul_id(current));
    return DispatchStatus::OK;
}

DispatchStatus Object::dispatch(ZulInternal::Incoming& in, const Current& current) {
    const std::string& op = current.operation;
    if (op == "zul_isA") return dispatchIsA(in, current);
    if (op == "zul_ping") return dispatchPing(in, current);
    if (op == "zul_ids") return dispatchIds(in, current);
    if (op == "zul_id") return dispatchId(in, current);
    return DispatchStatus::OperationNotExist;
}

DispatchStatus Blobject::dispatch(ZulInternal::Incoming& in, const Current& current) {
    ByteSeq out;
    const bool ok = zul_invokeOwned(std::move(in.is().bytes()), out, current);
    in.os().bytes().swap(out);
    return ok ? DispatchStatus::OK : DispatchStatus::UserException;
}

}  // namespace Zul
