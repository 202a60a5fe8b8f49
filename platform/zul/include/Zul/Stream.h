#pragma once

#include <Zul/Communicator.h>
#include <Zul/Config.h>
#include <Zul/MarshalStream.h>
#include <Zul/Proxy.h>
#include <Zul/ZulExport.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zul {

// Encodes values into bytes in the middleware's encoding (docs/encoding.md),
// for applications that marshal by hand, such as the codecs of stored
// records. Proxies need a communicator (for its runtime instance); a stream
// without proxies may be made without one. Owned by its user and used by one
// thread at a time.
class ZUL_API OutputStream {
public:
    // `communicator` may be null when no proxy is written.
    explicit OutputStream(const CommunicatorPtr& communicator = CommunicatorPtr());

    CommunicatorPtr communicator() const { return communicator_; }

    void writeBool(bool v) { stream_.write(v); }
    void writeByte(Byte v) { stream_.write(v); }
    void writeShort(std::int16_t v) { stream_.write(v); }
    void writeInt(std::int32_t v) { stream_.write(v); }
    void writeLong(std::int64_t v) { stream_.write(v); }
    void writeFloat(float v) { stream_.write(v); }
    void writeDouble(double v) { stream_.write(v); }
    void writeString(const std::string& v) { stream_.write(v); }
    void writeSize(std::size_t v) { stream_.writeSize(v); }
    void writeByteSeq(const ByteSeq& v) { stream_.write(v); }
    void writeStringSeq(const StringSeq& v) { stream_.write(v); }
    void writeIdentity(const Identity& v) { stream_.write(v); }
    // REQUIRES: the stream was made with a communicator, unless `v` is null.
    void writeProxy(const ObjectPrx& v);

    // Encapsulations may nest; endEncapsulation closes the one started last.
    void startEncapsulation() { stream_.beginWriteEncapsulation(); }
    void endEncapsulation() { stream_.endWriteEncapsulation(); }

    // A copy of the bytes written so far.
    // REQUIRES: every encapsulation that was started has been ended.
    ByteSeq finished() const { return stream_.bytes(); }

    // The stream underneath, for generated code that writes through it.
    MarshalStream& stream() noexcept { return stream_; }

private:
    CommunicatorPtr communicator_;
    MarshalStream stream_;
};

// Decodes values from bytes written by OutputStream. Every read checks what
// remains first and raises MarshalException (or one of its kinds) with a
// reason when the bytes are malformed or truncated; nothing is read outside
// the bytes and no size read from them is trusted before it is checked.
// Owned by its user and used by one thread at a time.
class ZUL_API InputStream {
public:
    // `communicator` may be null when no proxy is read.
    InputStream(const CommunicatorPtr& communicator, ByteSeq bytes);

    CommunicatorPtr communicator() const { return communicator_; }

    bool readBool();
    Byte readByte();
    std::int16_t readShort();
    std::int32_t readInt();
    std::int64_t readLong();
    float readFloat();
    double readDouble();
    std::string readString();
    std::size_t readSize();
    ByteSeq readByteSeq();
    StringSeq readStringSeq();
    Identity readIdentity();
    // REQUIRES: the stream was made with a communicator.
    ObjectPrx readProxy();

    // Limits reads to the encapsulation's content; endEncapsulation checks
    // it was read whole. skipEncapsulation jumps over one unread.
    void startEncapsulation() { stream_.beginReadEncapsulation(); }
    void endEncapsulation() { stream_.endReadEncapsulation(); }
    void skipEncapsulation() { stream_.skipEncapsulation(); }

    // Bytes not yet read, to the end of the whole buffer.
    std::size_t remaining() const noexcept { return stream_.remaining(); }

    // The stream underneath, for generated code that reads through it.
    MarshalStream& stream() noexcept { return stream_; }

private:
    CommunicatorPtr communicator_;
    MarshalStream stream_;
};

}  // namespace Zul
