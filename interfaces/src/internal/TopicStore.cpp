// The codecs of the topic store's keys and values.
#include <CorvaneInternal/TopicStore.h>
#include <Zul/MarshalStream.h>

#include <cstddef>

namespace Corvane {

namespace {

// Lets the codecs build their streams from a null communicator without dereferencing it.
ZulInternal::Instance* instanceOf(const Zul::CommunicatorPtr& communicator) {
    return communicator ? communicator->instance() : nullptr;
}

}  // namespace

// The order link, cost, topic is part of the stored format. Changing it here and in unmarshal
// together still leaves records already on disk in the old order.
void marshal(ZulInternal::MarshalStream& os, const LinkEntry& v) {
    CorvaneInternal::marshal(os, v.linkPrx);
    os.write(v.cost);
    marshal(os, v.topic);
}

void unmarshal(ZulInternal::MarshalStream& is, LinkEntry& v) {
    CorvaneInternal::unmarshal(is, v.linkPrx);
    is.read(v.cost);
    unmarshal(is, v.topic);
}

void marshal(ZulInternal::MarshalStream& os, const LinkEntryDict& v) {
    os.writeSize(v.size());
    for (const auto& [name, entry] : v) {
        os.write(name);
        marshal(os, entry);
    }
}

// Adds to what `v` already holds, so a caller that wants only the stored entries clears it first,
// as TopicStoreValueCodec::read does. A count of 0 leaves `v` as it was.
void unmarshal(ZulInternal::MarshalStream& is, LinkEntryDict& v) {
    std::size_t n = is.readSize();
    for (std::size_t k = 0; k < n; ++k) {
        std::string name;
        is.read(name);
        // An existing entry of the same name is read over, so the later
        // occurrence wins.
        auto pos = v.emplace_hint(v.end(), std::move(name), LinkEntry());
        unmarshal(is, pos->second);
    }
}

void TopicStoreKeyCodec::write(const std::string& name, Durolith::Key& bytes,
                               const Zul::CommunicatorPtr& communicator) {
    ZulInternal::MarshalStream os(instanceOf(communicator));
    // Keys are the bare string, without the encapsulation that values get. Records are found and
    // ordered by these bytes, so another encoding would no longer match the keys already stored.
    os.write(name);
    bytes.swap(os.bytes());
}

void TopicStoreKeyCodec::read(std::string& name, const Durolith::Key& bytes,
                              const Zul::CommunicatorPtr& communicator) {
    ZulInternal::MarshalStream is(instanceOf(communicator));
    // The stream needs a buffer of its own because `bytes` is const; reading then starts from its
    // first byte.
    is.bytes() = bytes;
    is.pos(0);
    is.read(name);
}

void TopicStoreValueCodec::write(const LinkEntryDict& links, Durolith::Value& bytes,
                                 const Zul::CommunicatorPtr& communicator) {
    ZulInternal::MarshalStream os(instanceOf(communicator));
    os.beginWriteEncapsulation();
    marshal(os, links);
    os.endWriteEncapsulation();
    bytes.swap(os.bytes());
}

void TopicStoreValueCodec::read(LinkEntryDict& links, const Durolith::Value& bytes,
                                const Zul::CommunicatorPtr& communicator) {
    ZulInternal::MarshalStream is(instanceOf(communicator));
    is.bytes() = bytes;
    is.pos(0);
    // Needed because unmarshal merges into the dictionary. If decoding raises after this, the old
    // entries are gone and `links` may hold part of the new ones.
    links.clear();
    is.beginReadEncapsulation();
    unmarshal(is, links);
    is.endReadEncapsulation();
}

}  // namespace Corvane
