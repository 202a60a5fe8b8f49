// Stream encoding of the public module's types.
#include <Corvane/Corvane.h>
#include <Zul/MarshalStream.h>

#include <cstddef>

namespace Corvane {

namespace {
// The fewest bytes one encoded LinkInfo takes (a proxy of at least one byte,
// a string of at least its size byte, a 4-byte integer); bounds the count
// read before anything is allocated.
constexpr std::size_t kMinLinkInfoSize = 6;
}  // namespace

void marshal(ZulInternal::MarshalStream& os, const TopicPrx& v) { os.write(Zul::ObjectPrx(v)); }

void unmarshal(ZulInternal::MarshalStream& is, TopicPrx& v) {
    Zul::ObjectPrx proxy;
    is.read(proxy);
    v = TopicPrx::uncheckedCast(proxy);
}

void marshal(ZulInternal::MarshalStream& os, const LinkInfo& v) {
    marshal(os, v.topic);
    os.write(v.name);
    os.write(v.cost);
}

void unmarshal(ZulInternal::MarshalStream& is, LinkInfo& v) {
    unmarshal(is, v.topic);
    is.read(v.name);
    is.read(v.cost);
}

void marshal(ZulInternal::MarshalStream& os, const LinkInfoSeq& v) {
    os.writeSize(v.size());
    for (const LinkInfo& info : v) marshal(os, info);
}

void unmarshal(ZulInternal::MarshalStream& is, LinkInfoSeq& v) {
    std::size_t n = is.readCheckedSize(kMinLinkInfoSize);
    v.clear();
    v.resize(n);
    for (LinkInfo& info : v) unmarshal(is, info);
}

void marshal(ZulInternal::MarshalStream& os, const TopicDict& v) {
    os.writeSize(v.size());
    for (const auto& [name, topic] : v) {
        os.write(name);
        marshal(os, topic);
    }
}

void unmarshal(ZulInternal::MarshalStream& is, TopicDict& v) {
    std::size_t n = is.readSize();
    v.clear();
    for (std::size_t k = 0; k < n; ++k) {
        std::string name;
        is.read(name);
        unmarshal(is, v[name]);
    }
}

}  // namespace Corvane
