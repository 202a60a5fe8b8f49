// The codecs of the topic store's keys and values, over the generated
// marshalling of the records.
#include <CorvaneInternal/TopicStore.h>
#include <Zul/Generated.h>
#include <Zul/MarshalStream.h>

namespace Corvane {

namespace {

Zul::RuntimeInstance* instanceOf(const Zul::CommunicatorPtr& communicator) {
    return communicator ? communicator->instance() : nullptr;
}

}  // namespace

void TopicStoreKeyCodec::write(const std::string& name, Durolith::Key& bytes,
                               const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream os(instanceOf(communicator));
    os.write(name);
    bytes.swap(os.bytes());
}

void TopicStoreKeyCodec::read(std::string& name, const Durolith::Key& bytes, const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream is(instanceOf(communicator));
    is.bytes() = bytes;
    is.pos(0);
    is.read(name);
}

void TopicStoreValueCodec::write(const LinkEntryDict& links, Durolith::Value& bytes,
                                 const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream os(instanceOf(communicator));
    os.beginWriteEncapsulation();
    Zul::Generated::write(os, links);
    os.endWriteEncapsulation();
    bytes.swap(os.bytes());
}

void TopicStoreValueCodec::read(LinkEntryDict& links, const Durolith::Value& bytes,
                                const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream is(instanceOf(communicator));
    is.bytes() = bytes;
    is.pos(0);
    is.beginReadEncapsulation();
    Zul::Generated::read(is, links);
    is.endReadEncapsulation();
}

}  // namespace Corvane
