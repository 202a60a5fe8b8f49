/*
 * Offers typed calls over an internal stream: most read methods make a zero or empty local, let
 * the matching stream_.read overload fill it and return it. The reads share one stream, so they
 * must follow the order in which the values were written. Both classes hold the communicator's
 * handle beside the stream, which is given only a raw instance pointer.
 */
#include <Zul/Stream.h>

#include <utility>

namespace Zul {

namespace {
// A null communicator yields a null instance, so a stream can be constructed without one.
RuntimeInstance* instanceOf(const CommunicatorPtr& communicator) {
    return communicator ? communicator->instance() : nullptr;
}
}  // namespace

OutputStream::OutputStream(const CommunicatorPtr& communicator)
    : communicator_(communicator), stream_(instanceOf(communicator)) {}

void OutputStream::writeProxy(const ObjectPrx& v) { stream_.write(v); }

InputStream::InputStream(const CommunicatorPtr& communicator, ByteSeq bytes)
    : communicator_(communicator), stream_(instanceOf(communicator)) {
    // `bytes' is already this constructor's own copy, so moving it avoids a second one.
    stream_.bytes() = std::move(bytes);
}

bool InputStream::readBool() {
    bool v = false;
    stream_.read(v);
    return v;
}

Byte InputStream::readByte() {
    Byte v = 0;
    stream_.read(v);
    return v;
}

std::int16_t InputStream::readShort() {
    std::int16_t v = 0;
    stream_.read(v);
    return v;
}

std::int32_t InputStream::readInt() {
    std::int32_t v = 0;
    stream_.read(v);
    return v;
}

std::int64_t InputStream::readLong() {
    std::int64_t v = 0;
    stream_.read(v);
    return v;
}

float InputStream::readFloat() {
    float v = 0;
    stream_.read(v);
    return v;
}

double InputStream::readDouble() {
    double v = 0;
    stream_.read(v);
    return v;
}

std::string InputStream::readString() {
    std::string v;
    stream_.read(v);
    return v;
}

std::size_t InputStream::readSize() { return stream_.readSize(); }

ByteSeq InputStream::readByteSeq() {
    ByteSeq v;
    stream_.read(v);
    return v;
}

StringSeq InputStream::readStringSeq() {
    StringSeq v;
    stream_.read(v);
    return v;
}

Identity InputStream::readIdentity() {
    Identity v;
    stream_.read(v);
    return v;
}

ObjectPrx InputStream::readProxy() {
    ObjectPrx v;
    stream_.read(v);
    return v;
}

}  // namespace Zul
