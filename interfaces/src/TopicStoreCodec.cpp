// The codecs of the topic store's keys and values, over the generated
// marshalling of the records.
#include <CorvaneInternal/StoredBytes.h>
#include <CorvaneInternal/TopicStore.h>
#include <Zul/Generated.h>

namespace Corvane {

void TopicStoreKeyCodec::write(const std::string& name, Durolith::Key& bytes,
                               const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream os = storedWriter(communicator);
    // A key is the bare string, without the encapsulation that values get, and read must expect
    // the same.
    os.write(name);
    // The swap hands over the encoded bytes without a copy; what the caller's buffer held goes
    // away with the stream.
    bytes.swap(os.bytes());
}

void TopicStoreKeyCodec::read(std::string& name, const Durolith::Key& bytes, const Zul::CommunicatorPtr& communicator) {
    storedReader(bytes, communicator).read(name);
}

void TopicStoreValueCodec::write(const LinkEntryDict& links, Durolith::Value& bytes,
                                 const Zul::CommunicatorPtr& communicator) {
    writeStoredEncapsulation(bytes, communicator, [&](Zul::MarshalStream& os) { Zul::Generated::write(os, links); });
}

void TopicStoreValueCodec::read(LinkEntryDict& links, const Durolith::Value& bytes,
                                const Zul::CommunicatorPtr& communicator) {
    // Must undo exactly what write did, so the encapsulation and the body have to change on both
    // sides together.
    readStoredEncapsulation(bytes, communicator, [&](Zul::MarshalStream& is) { Zul::Generated::read(is, links); });
}

}  // namespace Corvane
