#pragma once

// What the code that zdlc generates is built on: the marshalling of every
// definition-language type on the runtime's stream, the sorted tables of
// operation names and type ids, and the call path of a typed proxy (one
// attempt on the proxy's current delegate and the retry loop around it).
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
    static void write(ZulInternal::MarshalStream& os, const T& v) { os.write(v); }
    static void read(ZulInternal::MarshalStream& is, T& v) { is.read(v); }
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
    static void write(ZulInternal::MarshalStream& os, const ProxyPtr<P>& v) {
        os.write(ObjectPrx(v));
    }
    static void read(ZulInternal::MarshalStream& is, ProxyPtr<P>& v) {
        ObjectPrx proxy;
        is.read(proxy);
        v = ProxyPtr<P>::uncheckedCast(proxy);
    }
};
template <>
struct StreamHelper<ObjectPrx> {
    static constexpr std::size_t minSize = 1;
    static void write(ZulInternal::MarshalStream& os, const ObjectPrx& v) { os.write(v); }
    static void read(ZulInternal::MarshalStream& is, ObjectPrx& v) { is.read(v); }
};

template <typename T>
void write(ZulInternal::MarshalStream& os, const T& v) {
    StreamHelper<T>::write(os, v);
}
template <typename T>
void read(ZulInternal::MarshalStream& is, T& v) {
    StreamHelper<T>::read(is, v);
}

// Sequences: the element count, then each element.
template <typename T>
struct StreamHelper<std::vector<T>> {
    static constexpr std::size_t minSize = 1;
    static void write(ZulInternal::MarshalStream& os, const std::vector<T>& v) {
        os.writeSize(v.size());
        for (const auto& e : v) Generated::write(os, static_cast<const T&>(e));
    }
    static void read(ZulInternal::MarshalStream& is, std::vector<T>& v) {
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
    static void write(ZulInternal::MarshalStream& os, const std::map<K, V>& v) {
        os.writeSize(v.size());
        for (const auto& [key, value] : v) {
            Generated::write(os, key);
            Generated::write(os, value);
        }
    }
    static void read(ZulInternal::MarshalStream& is, std::map<K, V>& v) {
        const std::size_t n =
            is.readCheckedSize(StreamHelper<K>::minSize + StreamHelper<V>::minSize);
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

// ---------------------------------------------------------------------------
// Sorted tables of operation names and type ids, searched by binary search.

template <std::size_t N>
using NameTable = std::array<std::string_view, N>;

// True when the table is in ascending byte order without duplicates; the
// generated tables are checked with it at compile time.
template <std::size_t N>
constexpr bool isStrictlySorted(const NameTable<N>& table) {
    return std::adjacent_find(table.begin(), table.end(), [](std::string_view a, std::string_view b) {
               return !(a < b);
           }) == table.end();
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
inline void registerChecksums(
    std::initializer_list<std::pair<std::string_view, std::string_view>> checksums) {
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

// Raises the user exception that the reply of `out` carries. A declared one
// is raised as itself, an undeclared one as UnknownUserException (naming its
// type id); a reply that cannot be decoded is a failure after the request
// left, so it is raised as NonRepeatable.
template <typename... Declared>
[[noreturn]] void raiseReplyException(ZulInternal::Outgoing& out, Raises<Declared...>) {
    try {
        out.throwUserException();
    } catch (const UnknownUserException&) {
        throw;
    } catch (const UserException& ex) {
        if ((... || (dynamic_cast<const Declared*>(&ex) != nullptr))) throw;
        throw UnknownUserException(__FILE__, __LINE__, ex.zul_id());
    } catch (const LocalException& ex) {
        throw ZulInternal::NonRepeatable(ex);
    }
}

// One remote call: opens the request, writes the arguments with
// writeArgs(os), invokes, and returns readResult(is).
//   - a failure while writing abandons the request with that failure;
//   - a failure of invoke() is raised as invoke() raises it (a plain local
//     failure before the request left, NonRepeatable after);
//   - a user exception in the reply: see raiseReplyException;
//   - a failure while reading the reply is raised as NonRepeatable.
template <typename... Declared, typename WriteArgs, typename ReadResult>
auto invokeMarshalled(ZulInternal::MarshalledDelegate& delegate, const std::string& operation,
                      OperationMode mode, const Context* ctx, Raises<Declared...> raises,
                      WriteArgs&& writeArgs, ReadResult&& readResult)
    -> decltype(readResult(std::declval<ZulInternal::MarshalStream&>())) {
    ZulInternal::Outgoing out(delegate, operation, mode, ctx);
    try {
        writeArgs(out.os());
    } catch (const LocalException& ex) {
        out.abort(ex);
    }
    if (!out.invoke()) raiseReplyException(out, raises);
    try {
        return readResult(out.is());
    } catch (const LocalException& ex) {
        throw ZulInternal::NonRepeatable(ex);
    }
}

// One direct call of a servant served in this process: returns
// call(servant, current). A servant that is not a `Servant` raises
// OperationNotExistException with the identity, facet and operation of the
// call; a local failure raised by the servant is raised as NonRepeatable,
// since the operation has run.
template <typename Servant, typename Call>
auto invokeCollocated(ZulInternal::CollocatedDelegate& delegate, const std::string& operation,
                      OperationMode mode, const Context* ctx, Call&& call)
    -> decltype(call(std::declval<Servant&>(), std::declval<const Current&>())) {
    Current current = delegate.makeCurrent(operation, mode, ctx);
    ZulInternal::Direct direct(current);
    auto* servant = dynamic_cast<Servant*>(direct.servant());
    if (servant == nullptr) {
        throw OperationNotExistException(__FILE__, __LINE__, current.id, current.facet,
                                         current.operation);
    }
    try {
        return call(*servant, current);
    } catch (const LocalException& ex) {
        throw ZulInternal::NonRepeatable(ex);
    }
}

// The retry loop of a proxy call. Each pass asks the proxy for its current
// delegate and runs attempt(delegate). A plain local failure goes to the
// proxy's retry handler, which raises it or lets the loop try again. A
// NonRepeatable failure (the request may have reached its target) goes to
// the proxy's handler for such failures, which re-raises the failure it
// wraps for an operation of mode Normal (or a proxy that is not twoway) and
// treats it like any other for a Nonmutating or Idempotent one.
template <typename Attempt>
auto invokeWithRetry(ObjectProxy& proxy, OperationMode mode, Attempt&& attempt)
    -> decltype(attempt(std::declval<const ZulInternal::DelegatePtr&>())) {
    int attempts = 0;
    for (;;) {
        try {
            return attempt(proxy.zul_delegate());
        } catch (const ZulInternal::NonRepeatable& ex) {
            attempts = proxy.zul_handleException(ex, mode, attempts);
        } catch (const LocalException& ex) {
            attempts = proxy.zul_handleException(ex, attempts);
        }
    }
}

// The whole call: the retry loop around one attempt on whichever delegate
// the proxy has. `collocated(servant, current)` is the direct call;
// `writeArgs` and `readResult` marshal the remote one.
template <typename Servant, typename... Declared, typename Collocated, typename WriteArgs,
          typename ReadResult>
auto invoke(ObjectProxy& proxy, const std::string& operation, OperationMode mode,
            const Context* ctx, Raises<Declared...> raises, Collocated&& collocated,
            WriteArgs&& writeArgs, ReadResult&& readResult) {
    return invokeWithRetry(proxy, mode, [&](const ZulInternal::DelegatePtr& delegate) {
        if (delegate->isCollocated()) {
            return invokeCollocated<Servant>(
                static_cast<ZulInternal::CollocatedDelegate&>(*delegate), operation, mode, ctx,
                collocated);
        }
        return invokeMarshalled(static_cast<ZulInternal::MarshalledDelegate&>(*delegate),
                                operation, mode, ctx, raises, writeArgs, readResult);
    });
}

}  // namespace Zul::Generated
