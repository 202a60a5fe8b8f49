/*
 * Encodes and decodes the frames of the wire protocol. On the way out, the put and write functions
 * append to a byte sequence or fill memory that the caller has already sized. On the way in,
 * parseHeader checks the fixed header first, then decodeRequest or decodeReply walks the body with
 * a WireReader, which checks bounds before it moves. Decoded parameters and payloads are pointers
 * into the received buffer, so that buffer must outlive them. extendRequestRun lets successive
 * oneway requests that differ just in their parameters share one decoded header.
 */
#include "runtime/Protocol.h"

#include <Zul/Proxy.h>

#include <bit>
#include <cstring>

namespace ZulInternal::Protocol {

namespace {
std::string hexByte(Zul::Byte b) {
    static const char* digits = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}
}  // namespace

// The order is fixed, as parseHeader reads by offset: magic at 0 to 3, protocol version at 4 and
// 5, encoding version at 6 and 7, type at 8, flags at 9, then the four size bytes. The size counts
// the header as well.
void writeHeader(Zul::ByteSeq& out, MessageType type, std::size_t size) {
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(kProtocolMajor);
    out.push_back(kProtocolMinor);
    out.push_back(kEncodingMajor);
    out.push_back(kEncodingMinor);
    out.push_back(static_cast<Zul::Byte>(type));
    out.push_back(0);  // flags, reserved
    putInt32(out, static_cast<std::int32_t>(size));
}

// For frames whose length is known after the body is written. frameStart is the offset of the
// frame within `out`, which may hold other bytes before it.
void patchSize(Zul::ByteSeq& out, std::size_t frameStart, std::size_t size) {
    patchInt32(out, frameStart + kSizeOffset, static_cast<std::int32_t>(size));
}

Zul::ByteSeq headerOnlyFrame(MessageType type) {
    Zul::ByteSeq out;
    writeHeader(out, type);
    return out;
}

// Reads a whole header without a length check, so the caller must have kHeaderSize bytes at `p`.
// The magic and versions are tested first because the later fields have no agreed meaning under
// another protocol.
FrameHeader parseHeader(const Zul::Byte* p, std::size_t maxMessageSize) {
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) {
        throw Zul::BadMagicException(
            __FILE__, __LINE__,
            "frame does not start with the protocol magic \"ZulP\" (got " + hexByte(p[0]) + " " + hexByte(p[1]) + " " +
                hexByte(p[2]) + " " + hexByte(p[3]) + ")" +
                // A TLS handshake record: 0x16, then version 3.x.
                (p[0] == 0x16 && p[1] == 0x03 ? "; the peer speaks TLS: it should use an ssl:// endpoint" : ""));
    }
    if (p[4] != kProtocolMajor) {
        throw Zul::UnsupportedProtocolException(__FILE__, __LINE__,
                                                "protocol version " + std::to_string(p[4]) + "." +
                                                    std::to_string(p[5]) +
                                                    " is not supported (this runtime speaks 1.x)");
    }
    if (p[6] != kEncodingMajor) {
        throw Zul::UnsupportedEncodingException(__FILE__, __LINE__,
                                                "encoding version " + std::to_string(p[6]) + "." +
                                                    std::to_string(p[7]) +
                                                    " is not supported (this runtime reads 1.x)");
    }
    // Tested before the cast below, so that h.type never holds a value above the last known type.
    if (p[8] > static_cast<Zul::Byte>(MessageType::Heartbeat)) {
        throw Zul::UnknownMessageException(__FILE__, __LINE__, "unknown message type " + std::to_string(p[8]));
    }
    if (p[9] != 0) {
        throw Zul::ProtocolException(__FILE__, __LINE__, "unsupported frame flags " + hexByte(p[9]));
    }
    std::int32_t size;
    std::memcpy(&size, p + kSizeOffset, 4);  // little-endian hosts only (checked at build)
    FrameHeader h;
    h.type = static_cast<MessageType>(p[8]);
    // Compared while still signed: a negative size fails here instead of turning into a huge
    // unsigned one.
    if (size < static_cast<std::int32_t>(kHeaderSize)) {
        throw Zul::IllegalMessageSizeException(
            __FILE__, __LINE__, "frame announces " + std::to_string(size) + " bytes, less than its header");
    }
    h.size = static_cast<std::size_t>(size);
    if (h.size > maxMessageSize) {
        throw Zul::MemoryLimitException(__FILE__, __LINE__,
                                        "frame of " + std::to_string(h.size) + " bytes exceeds Zul.MessageSizeMax (" +
                                            std::to_string(maxMessageSize) + " bytes)");
    }
    // These types are complete with their header, so a larger size would make the reader take the
    // following bytes for a body.
    if ((h.type == MessageType::ValidateConnection || h.type == MessageType::CloseConnection ||
         h.type == MessageType::Heartbeat) &&
        h.size != kHeaderSize) {
        throw Zul::IllegalMessageSizeException(
            __FILE__, __LINE__,
            "validate, close and heartbeat frames carry no body, this one announces " + std::to_string(h.size) +
                " bytes");
    }
    return h;
}

// Integers are copied to and from the wire with memcpy and no byte swapping, which gives the right
// order on such a host alone.
static_assert(std::endian::native == std::endian::little, "the wire encoding assumes a little-endian host");

void putByte(Zul::ByteSeq& out, Zul::Byte v) { out.push_back(v); }

void putInt32(Zul::ByteSeq& out, std::int32_t v) {
    // An offset is kept, not a pointer, because resize may move the storage.
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &v, 4);
}

// Overwrites in place and checks nothing: the four bytes at `at` must already exist.
void patchInt32(Zul::ByteSeq& out, std::size_t at, std::int32_t v) { std::memcpy(out.data() + at, &v, 4); }

void putSize(Zul::ByteSeq& out, std::size_t v) {
    const std::size_t at = out.size();
    out.resize(at + encodedSizeSize(v));
    writeSizeTo(out.data() + at, v);
}

void putString(Zul::ByteSeq& out, std::string_view v) {
    putSize(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

void putContext(Zul::ByteSeq& out, const Zul::Context& ctx) {
    putSize(out, ctx.size());
    for (const auto& [k, v] : ctx) {
        putString(out, k);
        putString(out, v);
    }
}

void putIdentity(Zul::ByteSeq& out, const Zul::Identity& id) {
    putString(out, id.name);
    putString(out, id.category);
}

// Fills memory without checking its room, so the caller must have reserved the full length. The
// order is the one readRequestBody expects: target, head, then the encapsulated parameters.
Zul::Byte* RequestParts::writeBody(Zul::Byte* p) const noexcept {
    p = writeBytesTo(p, target.data(), target.size());
    p = writeBytesTo(p, head.data(), head.size());
    // The encapsulation's size includes its own header of four size bytes and two version bytes:
    // 10 bytes of parameters are announced as 16.
    p = writeInt32To(p, static_cast<std::int32_t>(params.size() + kEncapsHeaderSize));
    *p++ = kEncodingMajor;
    *p++ = kEncodingMinor;
    return writeBytesTo(p, params.data(), params.size());
}

Zul::Byte* RequestParts::writeFrame(Zul::Byte* p) const noexcept {
    p = writeBytesTo(p, kMagic, sizeof kMagic);
    *p++ = kProtocolMajor;
    *p++ = kProtocolMinor;
    *p++ = kEncodingMajor;
    *p++ = kEncodingMinor;
    *p++ = static_cast<Zul::Byte>(MessageType::Request);
    *p++ = 0;  // flags, reserved
    // The parts' lengths are known beforehand, so the final size is written at once and needs no
    // patchSize later.
    p = writeInt32To(p, static_cast<std::int32_t>(frameSize()));
    p = writeInt32To(p, 0);  // request id: none for a oneway request
    return writeBody(p);
}

void WireReader::need(std::size_t n) const {
    // Compares with what is left instead of advancing a pointer first, so an enormous `n` cannot
    // overflow. On failure the position is unchanged.
    if (remaining() < n) {
        throw Zul::UnmarshalOutOfBoundsException(
            __FILE__, __LINE__,
            "need " + std::to_string(n) + " more bytes, only " + std::to_string(remaining()) + " remain");
    }
}

Zul::Byte WireReader::readByte() {
    need(1);
    return *p_++;
}

std::int32_t WireReader::readInt32() {
    need(4);
    std::int32_t v;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
}

std::size_t WireReader::readSize() {
    const Zul::Byte b = readByte();
    // Values up to 254 take one byte; 255 marks a four-byte integer that follows. The bytes ff 2c
    // 01 00 00 therefore read as 300.
    if (b < 255) return b;
    const std::int32_t v = readInt32();
    if (v < 0) throw Zul::MarshalException(__FILE__, __LINE__, "negative size " + std::to_string(v));
    return static_cast<std::size_t>(v);
}

std::string WireReader::readString() {
    const std::size_t n = readSize();
    need(n);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
}

// Unlike readString, copies nothing: the view is valid only as long as the buffer being read.
std::string_view WireReader::readStringView() {
    const std::size_t n = readSize();
    need(n);
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
}

Zul::Context WireReader::readContext() {
    const std::size_t n = readSize();
    // An entry is two strings of at least one size byte each, so 10 remaining bytes can hold 5
    // entries at most. This stops a false count before the loop starts.
    if (n > remaining() / 2) {
        throw Zul::MarshalException(
            __FILE__, __LINE__,
            "context announces " + std::to_string(n) + " entries that cannot fit in the bytes left");
    }
    Zul::Context ctx;
    for (std::size_t k = 0; k < n; ++k) {
        // The key needs its own statement: in an assignment the right side is evaluated first, so
        // reading both in one line would take the value before the key. A repeated key keeps its
        // last value.
        std::string key = readString();
        ctx[std::move(key)] = readString();
    }
    return ctx;
}

Zul::Identity WireReader::readIdentity() {
    Zul::Identity id;
    id.name = readString();
    id.category = readString();
    return id;
}

Zul::OperationMode WireReader::readMode() {
    const Zul::Byte b = readByte();
    if (b > static_cast<Zul::Byte>(Zul::OperationMode::Idempotent)) {
        throw Zul::MarshalException(__FILE__, __LINE__, "invalid operation mode " + std::to_string(b));
    }
    return static_cast<Zul::OperationMode>(b);
}

std::pair<const Zul::Byte*, std::size_t> WireReader::readEncaps() {
    const std::int32_t size = readInt32();
    // The size field is already consumed, hence the 4 taken off. An announced 16 needs 12 more
    // bytes here: two of version and 10 of content. The lower bound comes first so that neither
    // this subtraction nor the one below can wrap.
    if (size < static_cast<std::int32_t>(kEncapsHeaderSize) || static_cast<std::size_t>(size) - 4 > remaining()) {
        throw Zul::EncapsulationException(__FILE__, __LINE__,
                                          "encapsulation announces " + std::to_string(size) + " bytes, " +
                                              std::to_string(remaining() + 4) + " are present");
    }
    const Zul::Byte major = readByte();
    const Zul::Byte minor = readByte();
    if (major != kEncodingMajor) {
        throw Zul::UnsupportedEncodingException(__FILE__, __LINE__,
                                                "encapsulation of encoding " + std::to_string(major) + "." +
                                                    std::to_string(minor) +
                                                    " is not supported (this runtime reads 1.x)");
    }
    const std::size_t n = static_cast<std::size_t>(size) - kEncapsHeaderSize;
    const Zul::Byte* p = p_;
    p_ += n;
    return {p, n};
}

const Zul::Byte* WireReader::skip(std::size_t n) {
    need(n);
    const Zul::Byte* p = p_;
    p_ += n;
    return p;
}

void readRequestBody(WireReader& in, RequestHeader& req) {
    // Kept so that extendRequestRun can compare the bytes from here to the encapsulation with
    // those of the next request.
    req.body = in.position();
    req.name = in.readStringView();
    req.category = in.readStringView();
    req.facet = in.readStringView();
    req.operation = in.readStringView();
    req.mode = in.readMode();
    req.ctx = in.readContext();
    auto [p, n] = in.readEncaps();
    req.params = p;
    req.paramsSize = n;
}

void decodeRequest(const Zul::Byte* body, std::size_t size, RequestHeader& req) {
    WireReader in(body, size);
    req.requestId = in.readInt32();
    // Zero marks a oneway request and positive ids expect a reply, which leaves negative ones
    // without a meaning.
    if (req.requestId < 0) {
        throw Zul::MarshalException(__FILE__, __LINE__, "negative request id " + std::to_string(req.requestId));
    }
    readRequestBody(in, req);
    if (in.remaining() != 0) {
        throw Zul::MarshalException(
            __FILE__, __LINE__, std::to_string(in.remaining()) + " unexpected bytes after the request's parameters");
    }
}

// Adds a request to the run of `last` when it directly follows and repeats the same target,
// operation, mode and context. The run is changed only after the last check, so a false result, or
// an exception from a bad encapsulation, leaves `last` as it was.
bool extendRequestRun(RequestHeader& last, const Zul::Byte* body, std::size_t size) {
    // A request with an id needs a reply of its own and cannot be folded into a run.
    if (last.requestId != 0 || last.body == nullptr) return false;
    RequestRun& run = last.run;
    if (run.count > 0 && run.gap != kRequestFrameGap) return false;  // a batch's run goes on in its batch only
    const Zul::Byte* const end = run.count > 0 ? run.first + run.size : last.params + last.paramsSize;
    // Compared as addresses: `body` may lie in another buffer altogether.
    if (reinterpret_cast<std::uintptr_t>(body) - reinterpret_cast<std::uintptr_t>(end) != kHeaderSize) return false;
    // The bytes that must repeat: all of the body before the encapsulation header, whose size
    // field may differ between requests.
    const std::size_t prefix = static_cast<std::size_t>(last.params - kEncapsHeaderSize - last.body);
    // Room for the request id, the prefix and an encapsulation header; without this test the
    // memcmp below could read past the body.
    if (size < 4 + prefix + kEncapsHeaderSize) return false;
    std::int32_t requestId;
    std::memcpy(&requestId, body, 4);
    if (requestId != 0 || std::memcmp(body + 4, last.body, prefix) != 0) return false;
    WireReader in(body + 4 + prefix, size - 4 - prefix);
    in.readEncaps();  // checks its bounds and encoding
    if (in.remaining() != 0) return false;
    if (run.count == 0) {
        run.first = end;
        run.prefixSize = prefix;
        run.gap = kRequestFrameGap;
    }
    ++run.count;
    // Measured from the end of the request in `last`, so frame headers count too. If that request
    // ends at offset 100 and a 60-byte body starts at 114, the size becomes 74, and the next body
    // must start at 188.
    run.size = static_cast<std::size_t>(body + size - run.first);
    return true;
}

ReplyHeader decodeReply(const Zul::Byte* body, std::size_t size) {
    WireReader in(body, size);
    ReplyHeader r;
    r.requestId = in.readInt32();
    r.status = in.readByte();
    // The status decides the layout: 0 and 1 carry an encapsulated payload, 2 to 4 name the
    // object, facet and operation, and 5 to 7 carry a text. An unknown status is refused, since
    // the rest could not be interpreted.
    switch (r.status) {
        case 0:
        case 1: {
            auto [p, n] = in.readEncaps();
            r.payload = p;
            r.payloadSize = n;
            break;
        }
        case 2:
        case 3:
        case 4:
            r.id = in.readIdentity();
            r.facet = in.readString();
            r.operation = in.readString();
            break;
        case 5:
        case 6:
        case 7:
            r.text = in.readString();
            break;
        default:
            throw Zul::UnknownReplyStatusException(__FILE__, __LINE__,
                                                   "reply carries unknown dispatch status " + std::to_string(r.status));
    }
    if (in.remaining() != 0) {
        throw Zul::MarshalException(__FILE__, __LINE__,
                                    std::to_string(in.remaining()) + " unexpected bytes after the reply");
    }
    return r;
}

}  // namespace ZulInternal::Protocol

namespace Zul {

// Must count exactly what writeRequestHead writes, as callers size their memory from it. For
// operation "ping" with an empty context that is 1 + 4 + 1 + 1 = 7 bytes; an entry "a" to "b" adds
// 4.
std::size_t encodedRequestHeadSize(std::string_view operation, const Context& ctx) noexcept {
    using namespace ZulInternal::Protocol;
    std::size_t n = encodedSizeSize(operation.size()) + operation.size() + 1 + encodedSizeSize(ctx.size());
    for (const auto& [k, v] : ctx) n += encodedSizeSize(k.size()) + k.size() + encodedSizeSize(v.size()) + v.size();
    return n;
}

void writeRequestHead(Byte* out, std::string_view operation, OperationMode mode, const Context& ctx) noexcept {
    using namespace ZulInternal::Protocol;
    out = writeStringTo(out, operation);
    *out++ = static_cast<Byte>(mode);
    out = writeSizeTo(out, ctx.size());
    // The inner call writes the key and returns the position where the outer one puts the value.
    for (const auto& [k, v] : ctx) out = writeStringTo(writeStringTo(out, k), v);
}

void encodeRequestHead(ByteSeq& out, std::string_view operation, OperationMode mode, const Context& ctx) {
    const std::size_t at = out.size();
    out.resize(at + encodedRequestHeadSize(operation, ctx));
    writeRequestHead(out.data() + at, operation, mode, ctx);
}

}  // namespace Zul
