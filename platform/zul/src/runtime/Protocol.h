#pragma once

#include <Zul/Config.h>
#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <Zul/OperationMode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The wire protocol of connections and datagrams (docs/protocol.md): framed
// messages with a 14-byte header, and the layouts of requests, batches and
// replies. Everything here works on bytes only, so it can be driven without
// sockets (the fuzz target does).
namespace ZulInternal::Protocol {

inline constexpr Zul::Byte kMagic[4] = {'Z', 'u', 'l', 'P'};
inline constexpr Zul::Byte kProtocolMajor = 1;
inline constexpr Zul::Byte kProtocolMinor = 0;
inline constexpr Zul::Byte kEncodingMajor = 1;
inline constexpr Zul::Byte kEncodingMinor = 0;
inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kSizeOffset = 10;
// An encapsulation header: 4-byte total size and 2 version bytes.
inline constexpr std::size_t kEncapsHeaderSize = 6;

enum class MessageType : Zul::Byte {
    Request = 0,
    BatchRequest = 1,
    Reply = 2,
    ValidateConnection = 3,
    CloseConnection = 4,
    // A client asks whether the server is still there; the server answers
    // with a Heartbeat of its own. Header only.
    Heartbeat = 5,
};

struct FrameHeader {
    MessageType type = MessageType::Request;
    std::size_t size = 0;  // whole frame, header included
};

// Appends a frame header; the size is patched later with patchSize.
void writeHeader(Zul::ByteSeq& out, MessageType type, std::size_t size = kHeaderSize);
void patchSize(Zul::ByteSeq& out, std::size_t frameStart, std::size_t size);
// A frame that is a header alone (ValidateConnection, CloseConnection,
// Heartbeat).
Zul::ByteSeq headerOnlyFrame(MessageType type);

// Checks a header and returns it. Raises a Zul::ProtocolException kind for
// a bad magic, version, message type, flags or size; a size above
// `maxMessageSize` raises Zul::MemoryLimitException. REQUIRES: p points to
// kHeaderSize readable bytes.
FrameHeader parseHeader(const Zul::Byte* p, std::size_t maxMessageSize);

// Primitive encodings, the same as the marshalling stream's: little-endian
// integers, sizes in 1 byte below 255 and in 5 bytes (255, int32) otherwise,
// strings as a size and their bytes.
void putByte(Zul::ByteSeq& out, Zul::Byte v);
void putInt32(Zul::ByteSeq& out, std::int32_t v);
void patchInt32(Zul::ByteSeq& out, std::size_t at, std::int32_t v);
void putSize(Zul::ByteSeq& out, std::size_t v);
void putString(Zul::ByteSeq& out, std::string_view v);
void putContext(Zul::ByteSeq& out, const Zul::Context& ctx);
void putIdentity(Zul::ByteSeq& out, const Zul::Identity& id);

// The largest size the wire carries (an int32). Every size, of the
// marshalling stream's values and of the protocol's own fields, is encoded
// by writeSizeTo, which refuses larger ones instead of truncating them.
inline constexpr std::size_t kMaxEncodedSize = 0x7fffffff;

// Raises Zul::MarshalException for a size above kMaxEncodedSize.
[[noreturn]] inline void refuseSize(std::size_t v) {
    throw Zul::MarshalException(
        __FILE__, __LINE__,
        "cannot encode a size of " + std::to_string(v) + ": sizes are limited to " + std::to_string(kMaxEncodedSize));
}

// The same encodings written to memory known to have room: each returns
// the position after what it wrote. encodedSizeSize tells how many bytes a
// size takes; both raise for a size that cannot be encoded.
inline std::size_t encodedSizeSize(std::size_t v) {
    if (v < 255) return 1;
    if (v > kMaxEncodedSize) refuseSize(v);
    return 5;
}
inline Zul::Byte* writeInt32To(Zul::Byte* p, std::int32_t v) noexcept {
    std::memcpy(p, &v, 4);
    return p + 4;
}
inline Zul::Byte* writeSizeTo(Zul::Byte* p, std::size_t v) {
    if (v < 255) {
        *p = static_cast<Zul::Byte>(v);
        return p + 1;
    }
    if (v > kMaxEncodedSize) refuseSize(v);
    *p = 255;
    return writeInt32To(p + 1, static_cast<std::int32_t>(v));
}
inline Zul::Byte* writeBytesTo(Zul::Byte* p, const void* data, std::size_t n) noexcept {
    if (n > 0) std::memcpy(p, data, n);
    return p + n;
}
inline Zul::Byte* writeStringTo(Zul::Byte* p, std::string_view v) {
    return writeBytesTo(writeSizeTo(p, v.size()), v.data(), v.size());
}

// A request whose parts were encoded apart: the target's identity and
// facet (once per proxy), the operation, mode and context (once per
// request, see Zul::encodeRequestHead) and the in-parameters, which go in
// an encapsulation.
struct RequestParts {
    std::span<const Zul::Byte> target;
    std::span<const Zul::Byte> head;
    std::span<const Zul::Byte> params;

    // The body of the request: what a batch holds of it.
    std::size_t bodySize() const noexcept { return target.size() + head.size() + kEncapsHeaderSize + params.size(); }
    // A whole Request frame: header, request id, body.
    std::size_t frameSize() const noexcept { return kHeaderSize + 4 + bodySize(); }
    // Writes the body (bodySize() bytes); returns the end.
    Zul::Byte* writeBody(Zul::Byte* p) const noexcept;
    // Writes a Request frame with request id 0 (frameSize() bytes).
    Zul::Byte* writeFrame(Zul::Byte* p) const noexcept;
};

// A bounds-checked reader over bytes it does not own. Every read checks
// what remains first; a short read raises Zul::UnmarshalOutOfBoundsException,
// an impossible size Zul::MarshalException.
class WireReader {
public:
    WireReader(const Zul::Byte* data, std::size_t size) : p_(data), end_(data + size) {}

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
    const Zul::Byte* position() const noexcept { return p_; }

    Zul::Byte readByte();
    std::int32_t readInt32();
    std::size_t readSize();
    std::string readString();
    // A string as a view of the bytes read: valid while they are.
    std::string_view readStringView();
    Zul::Context readContext();
    Zul::Identity readIdentity();
    Zul::OperationMode readMode();
    // An encapsulation: returns its content (points into the data).
    std::pair<const Zul::Byte*, std::size_t> readEncaps();
    const Zul::Byte* skip(std::size_t n);

private:
    void need(std::size_t n) const;
    const Zul::Byte* p_;
    const Zul::Byte* end_;
};

// The requests that follow a decoded one (RequestHeader::run) and differ
// from it in their in-parameters only: the rest of a batch's requests to
// one target, or the oneway Request frames to one target that follow each
// other in one read. Each starts with `gap` bytes (none in a batch; a
// frame's header and request id otherwise), then repeats the decoded
// request's first `prefixSize` bytes (identity, facet, operation, mode and
// context) and then has an encapsulation of its own. Their bounds were
// checked when they were read, so they are walked without checks.
struct RequestRun {
    const Zul::Byte* first = nullptr;  // the first byte of the first of them
    std::size_t size = 0;              // the bytes of all of them
    std::size_t prefixSize = 0;
    std::uint32_t count = 0;
    std::uint32_t gap = 0;

    // Calls f(params, paramsSize) for each request, in order.
    template <typename F>
    void forEach(F&& f) const;
};

// A decoded request. The identity, facet, operation and `params` point
// into the frame it came from; the context is decoded (an empty one, the
// usual case, allocates nothing). A batched request carries the requests
// after it that go to the same target with the same operation, mode and
// context in `run`: they are dispatched with one lookup.
struct RequestHeader {
    std::int32_t requestId = 0;
    std::string_view name;
    std::string_view category;
    std::string_view facet;
    std::string_view operation;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::Context ctx;
    const Zul::Byte* params = nullptr;
    std::size_t paramsSize = 0;
    // Where the identity starts: the bytes from here to the encapsulation
    // are what the requests of a run repeat.
    const Zul::Byte* body = nullptr;
    RequestRun run;

    Zul::Identity identity() const { return Zul::Identity{std::string(name), std::string(category)}; }
};

// Reads one request body (after the request id, for a single request).
void readRequestBody(WireReader& in, RequestHeader& req);

// Reads the body of a Request frame (the bytes after the header) into
// `req`, where it is kept (a queued request is decoded in its place in the
// queue). Raises on malformed or trailing bytes.
void decodeRequest(const Zul::Byte* body, std::size_t size, RequestHeader& req);

// The bytes before the repeated part of a Request frame: its header and
// its request id.
inline constexpr std::uint32_t kRequestFrameGap = kHeaderSize + 4;

// Adds the Request frame whose body is `body` (`size` bytes) to the run of
// `last`, a oneway request decoded by decodeRequest or decodeBatch, when
// the frame starts right where `last` (or the last of its run) ends, is
// oneway too, and repeats `last`'s identity, facet, operation, mode and
// context byte for byte; only its encapsulation is checked then. Returns
// false, changing nothing, for any other frame, which is decoded on its
// own (and refused there when it is malformed).
bool extendRequestRun(RequestHeader& last, const Zul::Byte* body, std::size_t size);

// Reads the body of a BatchRequest frame, each request in order into the
// header that `next()` returns (a RequestHeader&), with request id 0; a
// request whose bytes up to its encapsulation are those of the request
// before it is not decoded but added to the run of the header decoded
// last (the usual batch, requests to one target, is one header). The
// count is checked against the bytes present before anything is decoded,
// and before `next` is first called.
template <typename Next>
void decodeBatch(const Zul::Byte* body, std::size_t size, Next&& next);

// A decoded reply. For OK and UserException `payload` is the content of its
// encapsulation; for ObjectNotExist..OperationNotExist the id, facet and
// operation are set; for the unknown kinds `text`.
struct ReplyHeader {
    std::int32_t requestId = 0;
    Zul::Byte status = 0;
    const Zul::Byte* payload = nullptr;
    std::size_t payloadSize = 0;
    Zul::Identity id;
    std::string facet;
    std::string operation;
    std::string text;
};
ReplyHeader decodeReply(const Zul::Byte* body, std::size_t size);

// Incremental frame splitter for a byte stream. It checks each header as
// soon as it is complete, before it allocates anything for the frame, and
// hands every complete frame to a callback. Only a partial frame is kept
// (copied) between feeds; an idle reader owns no buffer.
// Used by one thread at a time.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxMessageSize) : max_(maxMessageSize) {}

    // Splits `data` into frames; calls f(const FrameHeader&, const Byte* body,
    // size_t bodySize) for each complete one. Raises what parseHeader raises
    // (the reader is then unusable) and whatever f raises.
    template <typename F>
    void feed(const Zul::Byte* data, std::size_t n, F&& f);

    // True while part of a frame has arrived but not all of it.
    bool hasPartial() const noexcept { return !partial_.empty(); }

    // Called from the callback of a frame that the reader put together
    // from several feeds: hands over the buffer that holds it, header
    // first (the callback's body points into it); empty for other frames
    // and once taken.
    Zul::ByteSeq takeAssembled() noexcept {
        Zul::ByteSeq taken;
        if (assembled_) taken.swap(*assembled_);
        return taken;
    }

private:
    std::size_t max_;
    Zul::ByteSeq partial_;
    FrameHeader partialHeader_;
    Zul::ByteSeq* assembled_ = nullptr;  // during the callback of an assembled frame
};

// ---------------------------------------------------------------- inline

template <typename Next>
void decodeBatch(const Zul::Byte* body, std::size_t size, Next&& next) {
    WireReader in(body, size);
    const std::int32_t count = in.readInt32();
    // Each request takes at least 10 bytes (identity 2, facet 1, operation 1,
    // mode 1, context 1, encapsulation 6 minus nothing), so a count that
    // cannot fit is refused before any request is decoded.
    if (count < 0 || static_cast<std::size_t>(count) > in.remaining() / 10) {
        throw Zul::MarshalException(__FILE__, __LINE__,
                                    "batch announces " + std::to_string(count) + " requests that cannot fit in its " +
                                        std::to_string(size) + " bytes");
    }
    RequestHeader* last = nullptr;
    const Zul::Byte* lastBody = nullptr;
    std::size_t lastPrefix = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        const Zul::Byte* start = in.position();
        if (last && last->run.gap == 0 && in.remaining() > lastPrefix &&
            std::memcmp(start, lastBody, lastPrefix) == 0) {
            in.skip(lastPrefix);
            in.readEncaps();  // checks its bounds and encoding
            RequestRun& run = last->run;
            if (run.count == 0) {
                run.first = start;
                run.prefixSize = lastPrefix;
            }
            ++run.count;
            run.size = static_cast<std::size_t>(in.position() - run.first);
            continue;
        }
        RequestHeader& req = next();
        req.requestId = 0;  // a batched request has no reply
        req.run = RequestRun();
        readRequestBody(in, req);
        last = &req;
        lastBody = start;
        lastPrefix = static_cast<std::size_t>(req.params - kEncapsHeaderSize - start);
    }
    if (in.remaining() != 0) {
        throw Zul::MarshalException(
            __FILE__, __LINE__, std::to_string(in.remaining()) + " unexpected bytes after the last batched request");
    }
}

template <typename F>
void RequestRun::forEach(F&& f) const {
    const Zul::Byte* p = first;
    const Zul::Byte* const end = first + size;
    while (p < end) {
        p += gap + prefixSize;
        std::int32_t encapsSize;
        std::memcpy(&encapsSize, p, 4);
        const std::size_t paramsSize = static_cast<std::size_t>(encapsSize) - kEncapsHeaderSize;
        p += kEncapsHeaderSize;
        f(p, paramsSize);
        p += paramsSize;
    }
}

template <typename F>
void FrameReader::feed(const Zul::Byte* data, std::size_t n, F&& f) {
    // Complete a frame left over from the previous feed first.
    if (!partial_.empty()) {
        if (partial_.size() < kHeaderSize) {
            const std::size_t take = std::min(n, kHeaderSize - partial_.size());
            partial_.insert(partial_.end(), data, data + take);
            data += take;
            n -= take;
            if (partial_.size() < kHeaderSize) return;
            partialHeader_ = parseHeader(partial_.data(), max_);
            partial_.reserve(partialHeader_.size);
        }
        const std::size_t take = std::min(n, partialHeader_.size - partial_.size());
        partial_.insert(partial_.end(), data, data + take);
        data += take;
        n -= take;
        if (partial_.size() < partialHeader_.size) return;
        Zul::ByteSeq frame;
        frame.swap(partial_);  // the reader holds no buffer while it waits
        struct Clear {
            Zul::ByteSeq*& assembled;
            ~Clear() { assembled = nullptr; }
        } clear{assembled_};
        assembled_ = &frame;
        f(partialHeader_, frame.data() + kHeaderSize, frame.size() - kHeaderSize);
    }
    while (n >= kHeaderSize) {
        const FrameHeader h = parseHeader(data, max_);
        if (h.size > n) break;
        f(h, data + kHeaderSize, h.size - kHeaderSize);
        data += h.size;
        n -= h.size;
    }
    if (n > 0) {
        if (n >= kHeaderSize) {
            partialHeader_ = parseHeader(data, max_);
            partial_.reserve(partialHeader_.size);
        }
        partial_.assign(data, data + n);
    }
}

}  // namespace ZulInternal::Protocol
