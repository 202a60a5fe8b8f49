#pragma once

#include <Zul/Config.h>
#include <Zul/Identity.h>
#include <Zul/OperationMode.h>
#include <Zul/ZulExport.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Zul {

class ObjectProxy;
template <typename T>
class ProxyPtr;
using ObjectPrx = ProxyPtr<ObjectProxy>;
class UserException;
// The runtime of one communicator, as a stream needs it to make and write
// proxies. Opaque outside the middleware: obtained from
// Communicator::instance().
class RuntimeInstance;

// The marshalling stream that generated code, the runtime and hand-written
// codecs write and read: a growable byte buffer with a read
// position. The layout of every type is in docs/encoding.md: integers are
// little-endian, sizes take 1 byte below 255 and 5 bytes otherwise, strings
// and sequences are a size followed by their elements, encapsulations are a
// 4-byte total size and a 2-byte encoding version followed by their content.
//
// Every read checks what remains before it copies or allocates: a size that
// is larger than the bytes left, a truncated value or an encapsulation that
// does not fit raises Zul::MarshalException (or one of its kinds) with a
// reason; nothing is ever read outside the buffer.
//
// A stream is used by one thread at a time.
class ZUL_API MarshalStream {
public:
    // `instance` is the runtime that proxies are made in and may be null for
    // a stream that carries no proxies.
    explicit MarshalStream(RuntimeInstance* instance = nullptr);

    RuntimeInstance* instance() const noexcept { return instance_; }

    // The buffer.
    const Zul::ByteSeq& bytes() const noexcept { return b_; }
    Zul::ByteSeq& bytes() noexcept { return b_; }
    std::size_t size() const noexcept { return b_.size(); }
    std::size_t pos() const noexcept { return pos_; }
    void pos(std::size_t p);
    std::size_t remaining() const noexcept { return b_.size() - pos_; }
    void clear() noexcept;
    void swap(MarshalStream& other) noexcept;

    // Writing: appends at the end of the buffer.
    void write(bool v);
    void write(Zul::Byte v);
    void write(std::int16_t v);
    void write(std::int32_t v);
    void write(std::int64_t v);
    void write(float v);
    void write(double v);
    void write(std::string_view v);
    void write(const std::string& v) { write(std::string_view(v)); }
    void write(const char* v) { write(std::string_view(v)); }
    void writeSize(std::size_t v);
    void writeRaw(const Zul::Byte* data, std::size_t n);
    void writeRaw(const Zul::ByteSeq& v) { writeRaw(v.data(), v.size()); }
    void write(const Zul::ByteSeq& v);
    void write(Zul::OperationMode v);
    void write(const Zul::Identity& v);
    void write(const Zul::ObjectPrx& v);
    void writeTypeId(const std::string& id);
    // The type id and the members of the exception, in one encapsulation.
    void writeException(const Zul::UserException& ex);

    template <typename T>
    void write(const std::vector<T>& v) {
        writeSize(v.size());
        for (const auto& e : v) write(e);
    }
    // Dictionaries: the entry count, then each key and value in ascending
    // key order.
    template <typename K, typename V, typename C>
    void write(const std::map<K, V, C>& v) {
        writeSize(v.size());
        for (const auto& [k, e] : v) {
            write(k);
            write(e);
        }
    }

    // Encapsulations may nest. endWriteEncapsulation fills in the size of the one
    // started last.
    void beginWriteEncapsulation();
    void endWriteEncapsulation();

    // Reading: from the read position, which moves on.
    void read(bool& v);
    void read(Zul::Byte& v);
    void read(std::int16_t& v);
    void read(std::int32_t& v);
    void read(std::int64_t& v);
    void read(float& v);
    void read(double& v);
    void read(std::string& v);
    std::size_t readSize();
    // A size of a sequence whose elements take at least `minElementSize`
    // bytes each: raises when they cannot all be in what remains.
    std::size_t readCheckedSize(std::size_t minElementSize);
    void readRaw(Zul::ByteSeq& v, std::size_t n);
    // Points into the buffer (valid until the stream changes).
    const Zul::Byte* readRaw(std::size_t n);
    void read(Zul::ByteSeq& v);
    void read(Zul::OperationMode& v);
    void read(Zul::Identity& v);
    void read(Zul::ObjectPrx& v);
    void readTypeId(std::string& id);
    // Reads an exception written by writeException and raises it as
    // itself when its type is registered, else as UnknownUserException.
    [[noreturn]] void raiseUserException();

    template <typename T>
    void read(std::vector<T>& v) {
        std::size_t n = readCheckedSize(1);
        v.clear();
        v.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            T e{};
            read(e);
            v.push_back(std::move(e));
        }
    }
    template <typename K, typename V, typename C>
    void read(std::map<K, V, C>& v) {
        std::size_t n = readCheckedSize(2);
        v.clear();
        for (std::size_t k = 0; k < n; ++k) {
            K key{};
            read(key);
            read(v[std::move(key)]);
        }
    }

    // Reads the header of an encapsulation and limits further reads to its
    // content; endReadEncapsulation checks the content was read whole and moves to
    // its end. skipEncapsulation jumps over one without reading it.
    void beginReadEncapsulation();
    void endReadEncapsulation();
    void skipEncapsulation();
    // The content size of the encapsulation being read.
    std::size_t readEncapsulationSize() const;

    // Encoding version written into encapsulations.
    static constexpr Zul::Byte kEncodingMajor = 1;
    static constexpr Zul::Byte kEncodingMinor = 0;

private:
    void need(std::size_t n) const;
    std::size_t limit() const noexcept;

    struct WriteEncaps {
        std::size_t start;
    };
    struct ReadEncaps {
        std::size_t start;
        std::size_t end;
    };

    RuntimeInstance* instance_;
    Zul::ByteSeq b_;
    std::size_t pos_ = 0;
    std::vector<WriteEncaps> writeEncaps_;
    std::vector<ReadEncaps> readEncaps_;
};

}  // namespace Zul
