#pragma once

#include <Zul/Config.h>
#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <Zul/OperationMode.h>
#include <Zul/UnsentNotice.h>
#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>
#include <ZulUtil/SmallMutex.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Zul {
class Communicator;
using CommunicatorPtr = ZulUtil::Handle<Communicator>;
class Object;
class ObjectAdapter;
struct Current;

// The runtime's parts of a proxy, opaque outside the middleware: what the
// proxy refers to (identity, facet, form, endpoints, context, timeout, in
// one runtime), and the way it reaches its object now (a connection, a
// datagram sender or a servant of this process).
class ProxyReference;
class ProxyDelegate;
}  // namespace Zul

namespace Zul {

template <typename T>
class ProxyPtr;
class ObjectProxy;
using ObjectPrx = ProxyPtr<ObjectProxy>;

// The part of a request that is the same whatever its target: the
// operation, the mode and the request context in their encoded form
// (docs/protocol.md: what follows the facet), and the in-parameters. Built
// once and sent to any number of targets with ObjectProxy::zul_trySend,
// each connection taking the identity and facet of its target from a form
// encoded once per proxy. Refers to bytes it does not own: they must stay
// valid during each call that takes it.
struct EncodedRequest {
    std::span<const Byte> head;    // from encodeRequestHead
    std::span<const Byte> params;  // the in-parameters, not encapsulated
};

// Appends the encoded operation, mode and context of a request to `out`.
ZUL_API void encodeRequestHead(ByteSeq& out, std::string_view operation, OperationMode mode, const Context& ctx);
// How many bytes encodeRequestHead appends.
ZUL_API std::size_t encodedRequestHeadSize(std::string_view operation, const Context& ctx) noexcept;
// Writes the same bytes to `out`, which has room for
// encodedRequestHeadSize(operation, ctx) of them.
ZUL_API void writeRequestHead(Byte* out, std::string_view operation, OperationMode mode, const Context& ctx) noexcept;

// A counted handle to a proxy; null is a valid value. Proxy handles compare
// by what the proxies refer to (identity, facet, delivery form, endpoints,
// context, timeout), not by address, so two proxies made from the same text
// are equal and sort together.
template <typename T>
class ProxyPtr : public ZulUtil::Handle<T> {
public:
    ProxyPtr() noexcept = default;
    ProxyPtr(std::nullptr_t) noexcept {}
    ProxyPtr(T* p) noexcept : ZulUtil::Handle<T>(p) {}
    // Conversions only where the pointers convert, so that other handles
    // (a servant's ObjectPtr, say) are never mistaken for proxies.
    template <typename Y>
    requires std::is_convertible_v<Y*, T*> ProxyPtr(const ZulUtil::Handle<Y>& other)
    noexcept : ZulUtil::Handle<T>(other.get()) {}
    template <typename Y>
    requires std::is_convertible_v<Y*, T*> ProxyPtr(const ProxyPtr<Y>& other)
    noexcept : ZulUtil::Handle<T>(other.get()) {}

    // A proxy of this interface for the same object, without contacting it
    // and without testing its type. Null stays null.
    template <typename Y>
    static ProxyPtr uncheckedCast(const ProxyPtr<Y>& other) {
        if (!other) return ProxyPtr();
        T* p = new T;
        ProxyPtr result(p);
        p->zul_copyFrom(*other);
        return result;
    }

    // The same, after asking the object whether it implements this
    // interface (zul_isA); null when it does not. A proxy that already is
    // of this interface is returned as it is, with no remote call.
    template <typename Y>
    static ProxyPtr checkedCast(const ProxyPtr<Y>& other) {
        if (!other) return ProxyPtr();
        if (T* p = dynamic_cast<T*>(other.get())) return ProxyPtr(p);
        if (other->zul_isA(T::zul_staticId())) return uncheckedCast(other);
        return ProxyPtr();
    }
};

// The client side of an object: identity, facet, delivery form, endpoints,
// default context and timeout, all fixed at creation (the zul_ methods that
// change one return a new proxy). A proxy may be used by several threads.
//
// Delivery forms: twoway (waits for the reply), oneway (returns once the
// request is handed to the connection), batch oneway (queued in the
// connection's batch until flushed), datagram and batch datagram (over UDP).
class ZUL_API ObjectProxy : public ZulUtil::Shared {
public:
    // Proxies are made by the runtime (Communicator::stringToProxy, the
    // zul_ methods below, the streams) and by uncheckedCast; the
    // constructors are out of line since only the runtime sees what a
    // reference holds.
    ObjectProxy();
    explicit ObjectProxy(const ZulUtil::Handle<ProxyReference>& ref);
    ~ObjectProxy() override;

    bool operator==(const ObjectProxy& other) const;
    bool operator<(const ObjectProxy& other) const;

    CommunicatorPtr zul_getCommunicator() const;
    std::string zul_toString() const;

    Identity zul_getIdentity() const;
    ObjectPrx zul_identity(const Identity& id) const;
    Context zul_getContext() const;
    ObjectPrx zul_context(const Context& ctx) const;
    std::string zul_getFacet() const;
    ObjectPrx zul_facet(const std::string& facet) const;
    // Invocation timeout in milliseconds; -1 for none.
    ObjectPrx zul_timeout(int timeoutMs) const;
    int zul_getTimeout() const;

    ObjectPrx zul_twoway() const;
    ObjectPrx zul_oneway() const;
    ObjectPrx zul_batchOneway() const;
    ObjectPrx zul_datagram() const;
    ObjectPrx zul_batchDatagram() const;
    bool zul_isTwoway() const;
    bool zul_isOneway() const;
    bool zul_isBatchOneway() const;
    bool zul_isDatagram() const;
    bool zul_isBatchDatagram() const;

    // Remote base-object operations.
    bool zul_isA(const std::string& typeId);
    bool zul_isA(const std::string& typeId, const Context& ctx);
    void zul_ping();
    void zul_ping(const Context& ctx);
    std::string zul_id();
    std::string zul_id(const Context& ctx);
    StringSeq zul_ids();
    StringSeq zul_ids(const Context& ctx);

    // Dynamic invocation: sends `inParams` undecoded as the in-parameters
    // of `operation`. For twoway proxies returns true for success and false
    // for a user exception, with the reply's bytes in outParams; the other
    // forms return true once the request is queued.
    bool zul_invoke(const std::string& operation, OperationMode mode, const ByteSeq& inParams, ByteSeq& outParams);
    bool zul_invoke(const std::string& operation, OperationMode mode, const ByteSeq& inParams, ByteSeq& outParams,
                    const Context& ctx);

    // Sends the batched requests queued on this proxy's connection.
    void zul_flushBatchRequests();

    // The span form: the in-parameters need not be in a ByteSeq.
    bool zul_invokeSpan(const std::string& operation, OperationMode mode, std::span<const Byte> inParams,
                        ByteSeq& outParams, const Context& ctx);

    // Never-waiting dynamic invocation for the oneway, batched and datagram
    // forms, whatever Zul.Connection.FullBufferPolicy says. Returns true
    // once the request is queued. When the connection's outgoing buffer is
    // full it queues nothing and returns false; `onSpace`, if set, is then
    // called once, on a runtime thread, when the buffer has room again or
    // the connection has failed. Failures are raised as zul_invoke raises
    // them, without retry pauses: a request that cannot have left is tried
    // once more on a fresh connection. Raises FeatureNotSupportedException
    // for a twoway proxy.
    bool zul_trySend(const std::string& operation, OperationMode mode, const ByteSeq& inParams, const Context& ctx,
                     std::function<void()> onSpace);

    // The same for a request encoded apart from its target: the request
    // goes as `request` says (operation, mode, context, in-parameters),
    // with this proxy's identity and facet, in one copy into the
    // connection's outgoing buffer. `onSpace` is copied only when it is
    // kept. With `unsent`, a TCP connection that closes before it wrote the
    // request tells the notice (see UnsentNotice); the caller holds the
    // notice during the call, and the connection takes a handle to it when
    // it keeps it.
    bool zul_trySend(const EncodedRequest& request, const std::function<void()>& onSpace,
                     UnsentNotice* unsent = nullptr);

    // The reactor (numbered as Zul::ReadScope::reactor) whose I/O thread
    // writes this proxy's connection, when the calling thread is an I/O
    // thread of the same communicator and the proxy has a connection;
    // otherwise -1 (no connection made yet, a datagram or collocated proxy,
    // another thread). Never connects.
    int zul_reactor();

    // Asynchronous ping of a twoway proxy: returns at once, and `done` is
    // called exactly once, on a runtime thread (or on the calling thread
    // for a collocated object), with null when the object answered or with
    // the failure: ObjectNotExistException, TimeoutException once the
    // proxy's timeout (zul_timeout) has passed, a connection failure. A
    // full outgoing buffer fails it at once with SocketException (ENOBUFS).
    void zul_pingAsync(std::function<void(std::exception_ptr)> done);

    // Drops the delegate: the next call looks for a connection again.
    void zul_forgetDelegate();

    static const std::string& zul_staticId();  // "::Zul::Object"

    // For typed proxies (uncheckedCast) and the runtime.
    const ZulUtil::Handle<ProxyReference>& zul_reference() const noexcept { return ref_; }
    void zul_copyFrom(const ObjectProxy& other);
    // The delegate to use now; made on first use and kept until a failure
    // clears it.
    ZulUtil::Handle<ProxyDelegate> zul_delegate();
    // The retry handler: raises ex when the request must not or cannot be
    // retried, otherwise waits the configured retry interval, forgets the
    // delegate and returns the next attempt count.
    int zul_handleException(const LocalException& ex, int cnt);
    // Raises TwowayOnlyException naming `operation` unless this proxy is
    // twoway.
    void zul_checkTwowayOnly(const std::string& operation) const;

private:
    ZulUtil::Handle<ProxyReference> ref_;
    ZulUtil::SmallMutex mutex_;  // four bytes: a service holds a proxy per subscriber
    ZulUtil::Handle<ProxyDelegate> delegate_;
};

// Defined after ObjectProxy, whose comparisons they use.
template <typename T, typename U>
bool operator==(const ProxyPtr<T>& a, const ProxyPtr<U>& b) {
    if (!a || !b) return !a && !b;
    return static_cast<const ObjectProxy&>(*a) == static_cast<const ObjectProxy&>(*b);
}
template <typename T, typename U>
bool operator<(const ProxyPtr<T>& a, const ProxyPtr<U>& b) {
    if (!a || !b) return !a && b;
    return static_cast<const ObjectProxy&>(*a) < static_cast<const ObjectProxy&>(*b);
}

ZUL_API std::ostream& operator<<(std::ostream& out, const ObjectPrx& prx);

}  // namespace Zul
