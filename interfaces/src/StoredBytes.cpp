/*
 * Gives the codecs a stream filled with stored bytes or an empty one to write to, each made on the
 * communicator's runtime instance, or on null without a communicator.
 */
#include <CorvaneInternal/StoredBytes.h>

namespace Corvane {

namespace {

Zul::RuntimeInstance* instanceOf(const Zul::CommunicatorPtr& communicator) {
    return communicator ? communicator->instance() : nullptr;
}

}  // namespace

Zul::MarshalStream storedReader(const std::vector<Zul::Byte>& bytes, const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream is(instanceOf(communicator));
    is.bytes() = bytes;
    is.pos(0);
    return is;
}

Zul::MarshalStream storedWriter(const Zul::CommunicatorPtr& communicator) {
    return Zul::MarshalStream(instanceOf(communicator));
}

}  // namespace Corvane
