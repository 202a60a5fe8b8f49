/*
 * Answers the built-in operations of an object: the type test, the ping, the type list and the
 * type id. Object::dispatch picks a helper by the operation's name; the helper calls the matching
 * zul_ method and writes any result to `out`. Blobject has no such table and hands the raw bytes
 * to zul_invoke.
 */
#include <Zul/MarshalStream.h>
#include <Zul/Object.h>
#include <Zul/ObjectAdapter.h>

#include <algorithm>

namespace Zul {

const std::string& Object::zul_staticId() {
    static const std::string id = "::Zul::Object";
    return id;
}

bool Object::zul_isA(const std::string& typeId, const Current& current) const {
    const StringSeq ids = zul_ids(current);
    // The binary search relies on zul_ids giving its ids in sorted order; in an unsorted list an
    // id that is present can be missed.
    return std::binary_search(ids.begin(), ids.end(), typeId);
}

void Object::zul_ping(const Current&) const {}

StringSeq Object::zul_ids(const Current&) const { return StringSeq{zul_staticId()}; }

std::string Object::zul_id(const Current&) const { return zul_staticId(); }

DispatchStatus Object::dispatchIsA(MarshalStream& in, MarshalStream& out, const Current& current) {
    std::string id;
    in.read(id);
    out.write(zul_isA(id, current));
    return DispatchStatus::OK;
}

DispatchStatus Object::dispatchPing(MarshalStream&, MarshalStream&, const Current& current) {
    zul_ping(current);
    return DispatchStatus::OK;
}

DispatchStatus Object::dispatchIds(MarshalStream&, MarshalStream& out, const Current& current) {
    out.write(zul_ids(current));
    return DispatchStatus::OK;
}

DispatchStatus Object::dispatchId(MarshalStream&, MarshalStream& out, const Current& current) {
    out.write(zul_id(current));
    return DispatchStatus::OK;
}

DispatchStatus Object::dispatch(MarshalStream& in, MarshalStream& out, const Current& current) {
    const std::string& op = current.operation;
    if (op == "zul_isA") return dispatchIsA(in, out, current);
    if (op == "zul_ping") return dispatchPing(in, out, current);
    if (op == "zul_ids") return dispatchIds(in, out, current);
    if (op == "zul_id") return dispatchId(in, out, current);
    // An unknown name is a status, not an exception, and `out` stays unwritten.
    return DispatchStatus::OperationNotExist;
}

Object::Routine Object::zul_routine(std::string_view) const { return nullptr; }

DispatchStatus Blobject::dispatch(MarshalStream& in, MarshalStream& out, const Current& current) {
    ByteSeq result;
    const bool ok = zul_invoke(in.bytes(), result, current);
    // Replaces whatever `out` held, also when zul_invoke returned false, since the result then
    // belongs to the user exception.
    out.bytes().swap(result);
    return ok ? DispatchStatus::OK : DispatchStatus::UserException;
}

}  // namespace Zul
