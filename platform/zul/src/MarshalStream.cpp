/*
 * Encodes values into a growing byte buffer and decodes them again, least significant byte first.
 * Writes append at the end, while reads go through need(), which checks the bytes left before pos_
 * moves on. Encapsulations are blocks that start with their own size; open ones sit on two stacks,
 * one for writing and one for reading, so they can nest. The innermost block being read narrows
 * limit(), and with it what every read may reach. Each begin call needs its end call, and a block
 * being read must be consumed to its exact end before it is closed.
 */
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/UserException.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/Protocol.h"

namespace Zul {

namespace {

// Sizes below this take one byte; from it on, the marker byte 255 is
// followed by the size as a 32-bit little-endian integer.
constexpr std::size_t kShortSizeLimit = 255;
// The largest total that endWriteEncapsulation stores: 2147483647, so the top bit of the size
// field stays clear.
constexpr std::size_t kMaxSize = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
// The 4-byte total size and the 2-byte encoding version.
constexpr std::size_t kEncapsHeaderSize = 6;

// U must be unsigned, so that the shift brings in zeros; callers first turn signed and floating
// values into the unsigned type of the same width. The 16-bit value 0x1234 is appended as 0x34,
// 0x12.
template <typename U>
void appendLittleEndian(Zul::ByteSeq& b, U v) {
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        b.push_back(static_cast<Zul::Byte>(v & 0xff));
        v = static_cast<U>(v >> 8);
    }
}

// Checks no bounds: the caller makes sure that sizeof(U) bytes are readable at p. Building the
// value from the highest byte down makes it independent of the host's byte order and of alignment:
// the bytes 0x34, 0x12 give 0x12 and then 0x1234.
template <typename U>
U loadLittleEndian(const Zul::Byte* p) {
    U v = 0;
    for (std::size_t i = sizeof(U); i > 0; --i) {
        v = static_cast<U>((v << 8) | p[i - 1]);
    }
    return v;
}

// Overwrites four bytes that are already in the buffer, which lets a size be filled in once it is
// known.
void storeLittleEndian32(Zul::Byte* p, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        p[i] = static_cast<Zul::Byte>(v & 0xff);
        v >>= 8;
    }
}

[[noreturn]] void marshalError(const std::string& reason) { throw Zul::MarshalException(__FILE__, __LINE__, reason); }

[[noreturn]] void encapsError(const std::string& reason) {
    throw Zul::EncapsulationException(__FILE__, __LINE__, reason);
}

}  // namespace

MarshalStream::MarshalStream(RuntimeInstance* instance) : instance_(instance) {}

// A position equal to the buffer size is allowed and means that nothing is left. The check is
// against the whole buffer, not the open encapsulation, so pos_ may end up beyond limit().
void MarshalStream::pos(std::size_t p) {
    if (p > b_.size()) {
        throw Zul::UnmarshalOutOfBoundsException(__FILE__, __LINE__,
                                                 "cannot move the read position to " + std::to_string(p) +
                                                     " in a stream of " + std::to_string(b_.size()) + " bytes");
    }
    pos_ = p;
}

// The encapsulation records hold offsets into the buffer, so they must go together with the bytes.
// The runtime instance stays.
void MarshalStream::clear() noexcept {
    b_.clear();
    pos_ = 0;
    writeEncaps_.clear();
    readEncaps_.clear();
}

void MarshalStream::swap(MarshalStream& other) noexcept {
    std::swap(instance_, other.instance_);
    b_.swap(other.b_);
    std::swap(pos_, other.pos_);
    writeEncaps_.swap(other.writeEncaps_);
    readEncaps_.swap(other.readEncaps_);
}

// The offset just past the last byte that may be read: the end of the innermost open
// encapsulation, or of the buffer when none is open.
std::size_t MarshalStream::limit() const noexcept { return readEncaps_.empty() ? b_.size() : readEncaps_.back().end; }

void MarshalStream::need(std::size_t n) const {
    const std::size_t end = limit();
    // When pos_ lies beyond the end, the unsigned subtraction would wrap to a huge count, so that
    // case counts as zero bytes left.
    const std::size_t left = pos_ < end ? end - pos_ : 0;
    if (n > left) {
        throw Zul::UnmarshalOutOfBoundsException(
            __FILE__, __LINE__,
            "truncated data: " + std::to_string(n) + " bytes needed at position " + std::to_string(pos_) +
                " but only " + std::to_string(left) + " left" +
                (readEncaps_.empty() ? std::string() : std::string(" in the encapsulation")));
    }
}

// Writing.

void MarshalStream::write(bool v) { b_.push_back(v ? 1 : 0); }
void MarshalStream::write(Zul::Byte v) { b_.push_back(v); }
void MarshalStream::write(std::int16_t v) { appendLittleEndian(b_, static_cast<std::uint16_t>(v)); }
void MarshalStream::write(std::int32_t v) { appendLittleEndian(b_, static_cast<std::uint32_t>(v)); }
void MarshalStream::write(std::int64_t v) { appendLittleEndian(b_, static_cast<std::uint64_t>(v)); }
// The bit pattern is written, not a converted number: 1.0f is 0x3f800000 and goes out as 00 00 80
// 3f.
void MarshalStream::write(float v) { appendLittleEndian(b_, std::bit_cast<std::uint32_t>(v)); }
void MarshalStream::write(double v) { appendLittleEndian(b_, std::bit_cast<std::uint64_t>(v)); }

void MarshalStream::write(std::string_view v) {
    writeSize(v.size());
    writeRaw(reinterpret_cast<const Zul::Byte*>(v.data()), v.size());
}

void MarshalStream::writeSize(std::size_t v) { ZulInternal::Protocol::putSize(b_, v); }

// The bytes must not come from b_ itself, because the insertion may move the buffer while they are
// being copied.
void MarshalStream::writeRaw(const Zul::Byte* data, std::size_t n) {
    if (n != 0) b_.insert(b_.end(), data, data + n);
}

void MarshalStream::write(const Zul::ByteSeq& v) {
    writeSize(v.size());
    writeRaw(v);
}

void MarshalStream::write(Zul::OperationMode v) { b_.push_back(static_cast<Zul::Byte>(v)); }

void MarshalStream::write(const Zul::Identity& v) {
    write(v.name);
    write(v.category);
}

void MarshalStream::writeTypeId(const std::string& id) { write(id); }

// The type id comes first, so that a reader can pick the type before its members arrive; the
// enclosing size lets a reader that does not know the type jump over them.
void MarshalStream::writeException(const Zul::UserException& ex) {
    beginWriteEncapsulation();
    writeTypeId(ex.zul_id());
    ex.writeMembers(*this);
    endWriteEncapsulation();
}

void MarshalStream::beginWriteEncapsulation() {
    // An offset is kept rather than a pointer, since later writes may reallocate the buffer.
    writeEncaps_.push_back(WriteEncaps{b_.size()});
    appendLittleEndian(b_, std::uint32_t{0});  // filled in by endWriteEncapsulation
    b_.push_back(kEncodingMajor);
    b_.push_back(kEncodingMinor);
}

void MarshalStream::endWriteEncapsulation() {
    if (writeEncaps_.empty()) {
        encapsError("endWriteEncapsulation called without a matching beginWriteEncapsulation");
    }
    const std::size_t start = writeEncaps_.back().start;
    // The total includes the header itself, so an encapsulation with no content has size 6.
    const std::size_t total = b_.size() - start;
    if (total > kMaxSize) {
        encapsError("encapsulation of " + std::to_string(total) + " bytes exceeds the limit of " +
                    std::to_string(kMaxSize));
    }
    storeLittleEndian32(b_.data() + start, static_cast<std::uint32_t>(total));
    writeEncaps_.pop_back();
}

// Reading.

void MarshalStream::read(bool& v) {
    need(1);
    const Zul::Byte b = b_[pos_];
    // Checked before pos_ moves, so a rejected byte leaves both the position and v as they were.
    if (b > 1) {
        marshalError("invalid bool value " + std::to_string(b) + " at position " + std::to_string(pos_) +
                     " (expected 0 or 1)");
    }
    ++pos_;
    v = b == 1;
}

void MarshalStream::read(Zul::Byte& v) {
    need(1);
    v = b_[pos_++];
}

void MarshalStream::read(std::int16_t& v) {
    need(2);
    // Going through the unsigned type restores the sign by bit pattern: the bytes fe ff load as
    // 0xfffe and become -2.
    v = static_cast<std::int16_t>(loadLittleEndian<std::uint16_t>(b_.data() + pos_));
    pos_ += 2;
}

void MarshalStream::read(std::int32_t& v) {
    need(4);
    v = static_cast<std::int32_t>(loadLittleEndian<std::uint32_t>(b_.data() + pos_));
    pos_ += 4;
}

void MarshalStream::read(std::int64_t& v) {
    need(8);
    v = static_cast<std::int64_t>(loadLittleEndian<std::uint64_t>(b_.data() + pos_));
    pos_ += 8;
}

void MarshalStream::read(float& v) {
    need(4);
    v = std::bit_cast<float>(loadLittleEndian<std::uint32_t>(b_.data() + pos_));
    pos_ += 4;
}

void MarshalStream::read(double& v) {
    need(8);
    v = std::bit_cast<double>(loadLittleEndian<std::uint64_t>(b_.data() + pos_));
    pos_ += 8;
}

void MarshalStream::read(std::string& v) {
    // A character takes one byte, so a size larger than the remaining data is refused here, before
    // the string allocates anything, with the position back at the size.
    const std::size_t n = readCheckedSize(1);
    const Zul::Byte* p = readRaw(n);
    v.assign(reinterpret_cast<const char*>(p), n);
}

// A first byte of 5 is the size 5 and moves the position by one. A first byte of 255 followed by
// 2c 01 00 00 is the size 300 and moves it by five.
std::size_t MarshalStream::readSize() {
    need(1);
    const std::size_t at = pos_;
    const Zul::Byte first = b_[pos_++];
    if (first < kShortSizeLimit) return first;
    try {
        need(4);
    } catch (...) {
        // Goes back to the marker byte, so that a failed call leaves the position where it found
        // it.
        pos_ = at;
        throw;
    }
    const auto v = static_cast<std::int32_t>(loadLittleEndian<std::uint32_t>(b_.data() + pos_));
    // Four bytes with the top bit set come out negative, such as ff ff ff ff as -1; they are
    // refused before the conversion to an unsigned size could make them enormous.
    if (v < 0) {
        pos_ = at;
        marshalError("negative size " + std::to_string(v) + " at position " + std::to_string(at));
    }
    pos_ += 4;
    return static_cast<std::size_t>(v);
}

// Reads an element count and refuses one that the remaining bytes cannot hold, so that a caller
// can allocate by the result. minElementSize must not exceed the smallest encoding of one element,
// or valid data would be rejected; zero is taken as 1 to keep the division defined.
std::size_t MarshalStream::readCheckedSize(std::size_t minElementSize) {
    const std::size_t at = pos_;
    const std::size_t n = readSize();
    const std::size_t end = limit();
    const std::size_t left = pos_ < end ? end - pos_ : 0;
    const std::size_t minSize = minElementSize == 0 ? 1 : minElementSize;
    // Dividing avoids the overflow that n * minSize could have. With 10 bytes left and 4 per
    // element, 10 / 4 is 2, so a count of 3 is refused.
    if (n > left / minSize) {
        pos_ = at;
        throw Zul::UnmarshalOutOfBoundsException(__FILE__, __LINE__,
                                                 "size " + std::to_string(n) + " at position " + std::to_string(at) +
                                                     " announces more elements than the " + std::to_string(left) +
                                                     " bytes left can hold");
    }
    return n;
}

void MarshalStream::readRaw(Zul::ByteSeq& v, std::size_t n) {
    const Zul::Byte* p = readRaw(n);
    v.assign(p, p + n);
}

// Returns a pointer into the buffer without copying. It stays valid only until the buffer is
// changed, for instance by a write that reallocates it.
const Zul::Byte* MarshalStream::readRaw(std::size_t n) {
    need(n);
    const Zul::Byte* p = b_.data() + pos_;
    pos_ += n;
    return p;
}

void MarshalStream::read(Zul::ByteSeq& v) {
    const std::size_t n = readCheckedSize(1);
    readRaw(v, n);
}

void MarshalStream::read(Zul::OperationMode& v) {
    need(1);
    const Zul::Byte b = b_[pos_];
    if (b > static_cast<Zul::Byte>(Zul::OperationMode::Idempotent)) {
        marshalError("invalid operation mode " + std::to_string(b) + " at position " + std::to_string(pos_) +
                     " (expected 0, 1 or 2)");
    }
    ++pos_;
    v = static_cast<Zul::OperationMode>(b);
}

void MarshalStream::read(Zul::Identity& v) {
    read(v.name);
    read(v.category);
}

void MarshalStream::readTypeId(std::string& id) { read(id); }

// Leaves by an exception in every case: the decoded user exception, UnknownUserException for an
// unregistered type id, or an error about malformed data.
void MarshalStream::raiseUserException() {
    beginReadEncapsulation();
    std::string typeId;
    readTypeId(typeId);
    std::unique_ptr<Zul::UserException> ex = Zul::createUserException(typeId);
    if (!ex) {
        // The members of a type we do not know cannot be read: jump to the
        // end of the encapsulation, which is where they end.
        pos_ = readEncaps_.back().end;
        // Closing the block before throwing restores the outer limit, so a caller that catches
        // this can read on after it.
        readEncaps_.pop_back();
        throw Zul::UnknownUserException(__FILE__, __LINE__, typeId);
    }
    ex->readMembers(*this);
    // Confirms that the members used up the block exactly; on a mismatch the encapsulation error
    // is thrown in place of the user exception.
    endReadEncapsulation();
    ex->raise();
    // raise() throws the exception as its own type; an override that forgets
    // to must not let this function return.
    throw Zul::UnknownUserException(__FILE__, __LINE__, typeId);
}

void MarshalStream::beginReadEncapsulation() {
    const std::size_t start = pos_;
    need(kEncapsHeaderSize);
    const std::uint32_t total = loadLittleEndian<std::uint32_t>(b_.data() + pos_);
    // Cannot wrap, because need() has just shown that at least the header lies between start and
    // the limit.
    const std::size_t left = limit() - start;
    if (total < kEncapsHeaderSize) {
        encapsError("encapsulation at position " + std::to_string(start) + " has size " + std::to_string(total) +
                    ", smaller than its " + std::to_string(kEncapsHeaderSize) + "-byte header");
    }
    if (total > left) {
        encapsError("encapsulation at position " + std::to_string(start) + " has size " + std::to_string(total) +
                    " but only " + std::to_string(left) + " bytes are left");
    }
    const Zul::Byte major = b_[pos_ + 4];
    const Zul::Byte minor = b_[pos_ + 5];
    // The major version must match exactly, while a minor version up to this runtime's own is
    // accepted.
    if (major != kEncodingMajor || minor > kEncodingMinor) {
        encapsError("encapsulation at position " + std::to_string(start) + " uses encoding " + std::to_string(major) +
                    "." + std::to_string(minor) + "; this runtime reads encoding " + std::to_string(kEncodingMajor) +
                    "." + std::to_string(kEncodingMinor));
    }
    pos_ += kEncapsHeaderSize;
    // Recorded only after every check has passed, so a rejected header changes neither the
    // position nor the stack. As total fits in what was left, an inner block never reaches past
    // the outer one.
    readEncaps_.push_back(ReadEncaps{start, start + total});
}

void MarshalStream::endReadEncapsulation() {
    if (readEncaps_.empty()) {
        encapsError("endReadEncapsulation called without a matching beginReadEncapsulation");
    }
    const ReadEncaps& e = readEncaps_.back();
    if (pos_ != e.end) {
        encapsError("encapsulation at position " + std::to_string(e.start) + " has " +
                    std::to_string(e.end > pos_ ? e.end - pos_ : 0) +
                    " bytes left unread; the data does not match its type");
    }
    readEncaps_.pop_back();
}

// Jumps by the size alone and ignores the encoding version, so a block that beginReadEncapsulation
// would refuse for its version can still be passed over.
void MarshalStream::skipEncapsulation() {
    const std::size_t start = pos_;
    need(kEncapsHeaderSize);
    const std::uint32_t total = loadLittleEndian<std::uint32_t>(b_.data() + pos_);
    const std::size_t left = limit() - start;
    if (total < kEncapsHeaderSize || total > left) {
        encapsError("cannot skip the encapsulation at position " + std::to_string(start) + ": its size " +
                    std::to_string(total) + " does not fit in the " + std::to_string(left) + " bytes left");
    }
    pos_ = start + total;
}

std::size_t MarshalStream::readEncapsulationSize() const {
    if (readEncaps_.empty()) {
        encapsError("readEncapsulationSize called while no encapsulation is being read");
    }
    const ReadEncaps& e = readEncaps_.back();
    // The size of the content without the header, however much of it has been read: a total of 20
    // gives 14.
    return e.end - e.start - kEncapsHeaderSize;
}

}  // namespace Zul
