#pragma once

#include <Zul/Config.h>
#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <Zul/OperationMode.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace Zul {
class Communicator;
using CommunicatorPtr = ZulUtil::Handle<Communicator>;
class Object;
class ObjectAdapter;
struct Current;
}  // namespace Zul

namespace ZulInternal {

class MarshalStream;
class Reference;
using ReferencePtr = ZulUtil::Handle<Reference>;

// How a proxy reaches its object right now: through a connection
// (MarshalledDelegate) or, for a twoway proxy whose object is served by an
// adapter of the same communicator, by a direct call (CollocatedDelegate).
class Delegate : public ZulUtil::Shared {
public:
    virtual bool isCollocated() const noexcept = 0;
};
using DelegatePtr = ZulUtil::Handle<Delegate>;

class MarshalledDelegate : public Delegate {
public:
    bool isCollocated() const noexcept final { return false; }
};

class CollocatedDelegate : public Delegate {
public:
    bool isCollocated() const noexcept final { return true; }
    // A Current for a direct call of `operation` on the delegate's object.
    // ctx null means the proxy's default context.
    virtual Zul::Current makeCurrent(const std::string& operation, Zul::OperationMode mode,
                                     const Zul::Context* ctx) const = 0;
};

// Wraps a local failure that happened after a request may have reached its
// target: the proxy must not retry it unless the operation is idempotent.
class NonRepeatable {
public:
    explicit NonRepeatable(const Zul::LocalException& ex) : ex_(ex.cloneLocal()) {}
    const Zul::LocalException* get() const noexcept { return ex_.get(); }

private:
    std::shared_ptr<const Zul::LocalException> ex_;
};

// One outgoing request through a marshalled delegate: write the arguments
// to os(), then invoke(). For a twoway proxy invoke() blocks until the reply
// arrives and returns true for success (results in is()) or false for a
// user exception (raise it with throwUserException()); for the oneway and
// batched forms it returns true once the request is handed to the
// connection or its batch. A failure before the request left raises the
// local failure itself (the proxy may retry it); one after it may have left
// raises NonRepeatable.
class Outgoing {
public:
    // ctx null means the proxy's default context. `paramsSize`, when
    // known, is how many bytes of in-parameters follow, so that the request
    // is built in one buffer of the right size.
    Outgoing(MarshalledDelegate& delegate, const std::string& operation, Zul::OperationMode mode,
             const Zul::Context* ctx, std::size_t paramsSize = 0);
    ~Outgoing();
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;

    MarshalStream& os();
    MarshalStream& is();

    // Abandons the request because writing its arguments failed: raises ex.
    [[noreturn]] void abort(const Zul::LocalException& ex);

    bool invoke();
    // A oneway or batched request that never waits for room in a full
    // outgoing buffer: false (nothing queued, `onSpace` kept) when full.
    bool tryInvoke(std::function<void()> onSpace);
    // A twoway request that returns at once; `done` gets null on success
    // or the failure, once, on a runtime thread.
    void invokeAsync(std::function<void(std::exception_ptr)> done);

    // Raises the user exception that the reply carries, as itself when its
    // type is registered, else as UnknownUserException.
    [[noreturn]] void throwUserException();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Locates the servant of a collocated call. Raises ObjectNotExistException
// or FacetNotExistException when the adapter has no such servant, and
// ObjectAdapterDeactivatedException when the adapter is deactivated. The
// call counts as a dispatch of the adapter while the Direct lives, so
// deactivation waits for it.
class Direct {
public:
    explicit Direct(const Zul::Current& current);
    ~Direct();
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;

    Zul::Object* servant() const noexcept { return servant_.get(); }

private:
    ZulUtil::Handle<Zul::Object> servant_;
    ZulUtil::Handle<Zul::ObjectAdapter> adapter_;
};

}  // namespace ZulInternal

namespace Zul {

template <typename T>
class ProxyPtr;
class ObjectProxy;
using ObjectPrx = ProxyPtr<ObjectProxy>;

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
        requires std::is_convertible_v<Y*, T*>
    ProxyPtr(const ZulUtil::Handle<Y>& other) noexcept : ZulUtil::Handle<T>(other.get()) {}
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    ProxyPtr(const ProxyPtr<Y>& other) noexcept : ZulUtil::Handle<T>(other.get()) {}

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
class ObjectProxy : public ZulUtil::Shared {
public:
    // Out of line: constructing a proxy needs the complete Reference, which
    // only the runtime sees.
    ObjectProxy();
    explicit ObjectProxy(const ZulInternal::ReferencePtr& ref);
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
    bool zul_invoke(const std::string& operation, OperationMode mode, const ByteSeq& inParams,
                    ByteSeq& outParams);
    bool zul_invoke(const std::string& operation, OperationMode mode, const ByteSeq& inParams,
                    ByteSeq& outParams, const Context& ctx);

    // Sends the batched requests queued on this proxy's connection.
    void zul_flushBatchRequests();

    // Never-waiting dynamic invocation for the oneway, batched and datagram
    // forms, whatever Zul.Connection.FullBufferPolicy says. Returns true
    // once the request is queued. When the connection's outgoing buffer is
    // full it queues nothing and returns false; `onSpace`, if set, is then
    // called once, on a runtime thread, when the buffer has room again or
    // the connection has failed. Failures are raised as zul_invoke raises
    // them, without retry pauses: a request that cannot have left is tried
    // once more on a fresh connection. Raises FeatureNotSupportedException
    // for a twoway proxy.
    bool zul_trySend(const std::string& operation, OperationMode mode, const ByteSeq& inParams,
                     const Context& ctx, std::function<void()> onSpace);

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

    // For typed proxies and the runtime.
    const ZulInternal::ReferencePtr& zul_reference() const noexcept { return ref_; }
    void zul_copyFrom(const ObjectProxy& other);
    // The delegate to use now; made on first use and kept until a failure
    // clears it.
    ZulInternal::DelegatePtr zul_delegate();
    // The retry handler: raises ex when the request must not or cannot be
    // retried, otherwise waits the configured retry interval, forgets the
    // delegate and returns the next attempt count.
    int zul_handleException(const LocalException& ex, int cnt);
    // The retry handler for a failure after the request may have reached
    // its target. A twoway request is repeated (through the handler above)
    // only when `mode` allows it; through the other forms the failure
    // stands for earlier requests the connection took and lost, which a
    // retry on a fresh connection would hide, so it is always raised.
    int zul_handleException(const ZulInternal::NonRepeatable& ex, OperationMode mode, int cnt);
    // Raises TwowayOnlyException naming `operation` unless this proxy is
    // twoway.
    void zul_checkTwowayOnly(const std::string& operation) const;

private:
    ZulInternal::ReferencePtr ref_;
    ZulUtil::Mutex mutex_;
    ZulInternal::DelegatePtr delegate_;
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

std::ostream& operator<<(std::ostream& out, const ObjectPrx& prx);

}  // namespace Zul
