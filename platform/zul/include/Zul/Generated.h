#pragma once

#include <Zul/ZulExport.h>
// What the code that zdlc generates is built on: the marshalling of every
// definition-language type on the marshalling stream, the sorted tables of
// operation names and type ids, and the call path of a typed proxy (handed
// to the runtime, which runs it with the proxy's retry rules).
// Applications do not use it directly; they use the generated proxies,
// servant bases and records.

#include <Zul/Config.h>
#include <Zul/Current.h>
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/Object.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/OperationMode.h>
#include <Zul/Proxy.h>
#include <Zul/UserException.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zul::Generated {

// ---------------------------------------------------------------------------
// Marshalling. StreamHelper<T> writes and reads one value of T and knows the
// fewest bytes an encoded T takes (minSize), which bounds the element count
// of a sequence or dictionary before anything is allocated. zdlc adds a
// specialisation for every record it generates.

template <typename T>
struct StreamHelper;

// The types the stream encodes itself.
template <typename T>
struct BuiltinStreamHelper {
    static constexpr std::size_t minSize = 1;
    static void write(MarshalStream& os, const T& v) { os.write(v); }
    static void read(MarshalStream& is, T& v) { is.read(v); }
};

template <>
struct StreamHelper<bool> : BuiltinStreamHelper<bool> {};
template <>
struct StreamHelper<Byte> : BuiltinStreamHelper<Byte> {};
template <>
struct StreamHelper<std::int16_t> : BuiltinStreamHelper<std::int16_t> {
    static constexpr std::size_t minSize = 2;
};
template <>
struct StreamHelper<std::int32_t> : BuiltinStreamHelper<std::int32_t> {
    static constexpr std::size_t minSize = 4;
};
template <>
struct StreamHelper<std::int64_t> : BuiltinStreamHelper<std::int64_t> {
    static constexpr std::size_t minSize = 8;
};
template <>
struct StreamHelper<float> : BuiltinStreamHelper<float> {
    static constexpr std::size_t minSize = 4;
};
template <>
struct StreamHelper<double> : BuiltinStreamHelper<double> {
    static constexpr std::size_t minSize = 8;
};
template <>
struct StreamHelper<std::string> : BuiltinStreamHelper<std::string> {};
template <>
struct StreamHelper<OperationMode> : BuiltinStreamHelper<OperationMode> {};
// A byte sequence is its size and its bytes, copied in one piece.
template <>
struct StreamHelper<ByteSeq> : BuiltinStreamHelper<ByteSeq> {};

// Every proxy is written as a base-object proxy (a null one as the null
// proxy) and read back as a proxy of its interface without contacting the
// object or testing its type.
template <typename P>
struct StreamHelper<ProxyPtr<P>> {
    static constexpr std::size_t minSize = 1;
    static void write(MarshalStream& os, const ProxyPtr<P>& v) { os.write(ObjectPrx(v)); }
    static void read(MarshalStream& is, ProxyPtr<P>& v) {
        ObjectPrx proxy;
        is.read(proxy);
        v = ProxyPtr<P>::uncheckedCast(proxy);
    }
};
template <>
struct StreamHelper<ObjectPrx> {
    static constexpr std::size_t minSize = 1;
    static void write(MarshalStream& os, const ObjectPrx& v) { os.write(v); }
    static void read(MarshalStream& is, ObjectPrx& v) { is.read(v); }
};

template <typename T>
void write(MarshalStream& os, const T& v) {
    StreamHelper<T>::write(os, v);
}
template <typename T>
void read(MarshalStream& is, T& v) {
    StreamHelper<T>::read(is, v);
}

// Sequences: the element count, then each element.
template <typename T>
struct StreamHelper<std::vector<T>> {
    static constexpr std::size_t minSize = 1;
    static void write(MarshalStream& os, const std::vector<T>& v) {
        os.writeSize(v.size());
        for (const auto& e : v) Generated::write(os, static_cast<const T&>(e));
    }
    static void read(MarshalStream& is, std::vector<T>& v) {
        const std::size_t n = is.readCheckedSize(StreamHelper<T>::minSize);
        v.clear();
        v.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            T e{};
            Generated::read(is, e);
            v.push_back(std::move(e));
        }
    }
};

// Dictionaries: the entry count, then each key and its value in ascending
// key order. A key read twice keeps the value read last.
template <typename K, typename V>
struct StreamHelper<std::map<K, V>> {
    static constexpr std::size_t minSize = 1;
    static void write(MarshalStream& os, const std::map<K, V>& v) {
        os.writeSize(v.size());
        for (const auto& [key, value] : v) {
            Generated::write(os, key);
            Generated::write(os, value);
        }
    }
    static void read(MarshalStream& is, std::map<K, V>& v) {
        const std::size_t n = is.readCheckedSize(StreamHelper<K>::minSize + StreamHelper<V>::minSize);
        v.clear();
        for (std::size_t k = 0; k < n; ++k) {
            K key{};
            Generated::read(is, key);
            // Inserted with the end as hint: the entries arrive in order.
            auto pos = v.emplace_hint(v.end(), std::move(key), V{});
            Generated::read(is, pos->second);
        }
    }
};

// Reports a request whose in-parameters `failure` could not decode and
// raises MarshalException naming the operation. Counted in the runtime's
// requestsUndecodable and written as a warning (at most one per
// Zul.Warn.Interval): without it, a oneway or batched request (an event of
// a topic, say) from a sender built from another definition would vanish
// without a word.
[[noreturn]] ZUL_API void undecodableRequest(const Current& current, const MarshalException& failure);

// Runs `read`, which reads a dispatch routine's in-parameters; a decoding
// failure goes to undecodableRequest.
template <typename Read>
void readParams(const Current& current, Read&& read) {
    try {
        read();
    } catch (const MarshalException& failure) {
        undecodableRequest(current, failure);
    }
}

// ---------------------------------------------------------------------------
// Sorted tables of operation names and type ids, searched by binary search.

template <std::size_t N>
using NameTable = std::array<std::string_view, N>;

// True when the table is in ascending byte order without duplicates; the
// generated tables are checked with it at compile time.
template <std::size_t N>
constexpr bool isStrictlySorted(const NameTable<N>& table) {
    return std::adjacent_find(table.begin(), table.end(),
                              [](std::string_view a, std::string_view b) { return !(a < b); }) == table.end();
}

// The position of `name` in the table, found by its equal range; empty when
// the range is empty. Names compare by bytes, so case matters.
template <std::size_t N>
std::optional<std::size_t> findName(const NameTable<N>& table, std::string_view name) {
    auto [first, last] = std::equal_range(table.begin(), table.end(), name);
    if (first == last) return std::nullopt;
    return static_cast<std::size_t>(first - table.begin());
}

template <std::size_t N>
StringSeq toStringSeq(const NameTable<N>& table) {
    return StringSeq(table.begin(), table.end());
}

// Registers the interface checksums and user-exception factories of one
// generated file when its library is loaded.
inline void registerChecksums(std::initializer_list<std::pair<std::string_view, std::string_view>> checksums) {
    for (const auto& [typeId, checksum] : checksums) {
        registerInterfaceChecksum(std::string(typeId), std::string(checksum));
    }
}

template <typename E>
void registerUserException() {
    registerUserExceptionFactory(E::zul_staticId(), [] { return std::make_unique<E>(); });
}

// ---------------------------------------------------------------------------
// The call path of a typed proxy.

// The user exceptions an operation declares: raised as themselves at the
// caller. Any other user exception in a reply becomes UnknownUserException.
template <typename... Declared>
struct Raises {};

// What one typed call hands the runtime: plain functions over the
// generated code's lambdas (`context`), so that a call allocates nothing and
// the runtime needs no templates.
struct ZUL_API TypedCall {
    void* context;
    // The direct call of a servant of this process: false, without calling
    // anything, when the servant does not implement the interface.
    bool (*collocated)(void* context, Object& servant, const Current& current);
    // Writes the in-parameters of the remote call.
    void (*writeArgs)(void* context, MarshalStream& os);
    // Reads the out-parameters and the result of the remote call's reply.
    void (*readResult)(void* context, MarshalStream& is);
    // True when the operation declares the user exception.
    bool (*declares)(const UserException& ex);
};

// Runs one typed call with the proxy's retry rules. Each attempt asks the
// proxy for its current delegate:
//   - a servant of this process is called directly; one that does not
//     implement the interface raises OperationNotExistException, and a
//     local failure raised by the servant counts as after the request left;
//   - otherwise the request is sent: a failure while writing the arguments
//     abandons it with that failure; a user exception in the reply is
//     raised as itself when the operation declares it, else as
//     UnknownUserException (naming its type id); a failure while reading
//     the reply counts as after the request left.
// A plain local failure goes to the proxy's retry handler, which raises it
// or lets the loop try again. A failure after the request may have reached
// its target is raised as it is for an operation of mode Normal (or a proxy
// that is not twoway) and retried like any other for a Nonmutating or
// Idempotent one.
ZUL_API void invokeTyped(ObjectProxy& proxy, const std::string& operation, OperationMode mode, const Context* ctx,
                         const TypedCall& call);

// Where a typed call keeps its result until the call has returned; a retry
// replaces it.
template <typename R>
struct ResultSlot {
    std::optional<R> value;
    template <typename F, typename... Args>
    void run(F& f, Args&&... args) {
        value.emplace(f(std::forward<Args>(args)...));
    }
    R take() { return std::move(*value); }
};
template <>
struct ResultSlot<void> {
    template <typename F, typename... Args>
    void run(F& f, Args&&... args) {
        f(std::forward<Args>(args)...);
    }
    void take() {}
};

// The whole call: `collocated(servant, current)` is the direct call;
// `writeArgs(os)` and `readResult(is)` marshal the remote one.
template <typename Servant, typename... Declared, typename Collocated, typename WriteArgs, typename ReadResult>
auto invoke(ObjectProxy& proxy, const std::string& operation, OperationMode mode, const Context* ctx,
            Raises<Declared...>, Collocated&& collocated, WriteArgs&& writeArgs, ReadResult&& readResult)
    -> decltype(readResult(std::declval<MarshalStream&>())) {
    using Result = decltype(readResult(std::declval<MarshalStream&>()));
    struct Frame {
        Collocated& collocated;
        WriteArgs& writeArgs;
        ReadResult& readResult;
        ResultSlot<Result> result;
    };
    Frame frame{collocated, writeArgs, readResult, {}};
    const TypedCall call{
        &frame,
        [](void* context, Object& servant, const Current& current) {
            auto* typed = dynamic_cast<Servant*>(&servant);
            if (typed == nullptr) return false;
            auto& f = *static_cast<Frame*>(context);
            f.result.run(f.collocated, *typed, current);
            return true;
        },
        [](void* context, MarshalStream& os) { static_cast<Frame*>(context)->writeArgs(os); },
        [](void* context, MarshalStream& is) {
            auto& f = *static_cast<Frame*>(context);
            f.result.run(f.readResult, is);
        },
        [](const UserException& ex) { return (false || ... || (dynamic_cast<const Declared*>(&ex) != nullptr)); }};
    invokeTyped(proxy, operation, mode, ctx, call);
    return frame.result.take();
}

// ---------------------------------------------------------------------------
// The asynchronous call path: the forms opAsync of a typed proxy.

// What one asynchronous typed call hands the runtime. `collocated` and
// `writeArgs` run on the calling thread before invokeTypedAsync returns;
// `readResult` and `done` later, on a runtime thread (or on the calling
// thread for a servant of this process or a failure before sending).
struct ZUL_API AsyncTypedCall {
    // The direct call of a servant of this process: false, without calling
    // anything, when the servant does not implement the interface.
    std::function<bool(Object& servant, const Current& current)> collocated;
    std::function<void(MarshalStream& os)> writeArgs;
    // Reads the out-parameters and the result of a successful reply.
    std::function<void(MarshalStream& is)> readResult;
    // True when the operation declares the user exception.
    bool (*declares)(const UserException& ex) = nullptr;
    // Called exactly once: null after collocated or readResult succeeded,
    // else the failure (a declared user exception as itself, another as
    // UnknownUserException, a local failure).
    std::function<void(std::exception_ptr failure)> done;
};

// Runs one asynchronous typed call: every failure goes to call.done, none
// is raised. It needs a twoway proxy (TwowayOnlyException otherwise). Until
// the request is written it follows the proxy's retry rules on the calling
// thread, which may wait for the connection to be made
// (Zul.Connection.ConnectTimeout); once written it returns, and the
// request is not repeated: a failure after that, or the proxy's timeout
// (zul_timeout), ends the call. A full outgoing buffer fails it at once
// with SocketException (ENOBUFS).
ZUL_API void invokeTypedAsync(ObjectProxy& proxy, const std::string& operation, OperationMode mode, const Context* ctx,
                              AsyncTypedCall call);

// The whole asynchronous call over the generated lambdas: `collocated` and
// `writeArgs` as for invoke, used before this returns; `readResult(is)`
// keeps what it reads in state of its own; `done(failure)` as in
// AsyncTypedCall.
template <typename Servant, typename... Declared, typename Collocated, typename WriteArgs, typename ReadResult,
          typename Done>
void invokeAsync(ObjectProxy& proxy, const std::string& operation, OperationMode mode, const Context* ctx,
                 Raises<Declared...>, Collocated&& collocated, WriteArgs&& writeArgs, ReadResult&& readResult,
                 Done&& done) {
    AsyncTypedCall call;
    call.collocated = [&collocated](Object& servant, const Current& current) {
        auto* typed = dynamic_cast<Servant*>(&servant);
        if (typed == nullptr) return false;
        collocated(*typed, current);
        return true;
    };
    call.writeArgs = [&writeArgs](MarshalStream& os) { writeArgs(os); };
    call.readResult = std::forward<ReadResult>(readResult);
    call.declares = [](const UserException& ex) {
        return (false || ... || (dynamic_cast<const Declared*>(&ex) != nullptr));
    };
    call.done = std::forward<Done>(done);
    invokeTypedAsync(proxy, operation, mode, ctx, std::move(call));
}

}  // namespace Zul::Generated
