#pragma once

// The runtime's side of an invocation through a proxy: the delegates a
// proxy reaches its object through, the outgoing request, the direct call of
// a servant of this process, and the failure wrapper that stops retries.

#include <Zul/Config.h>
#include <Zul/Current.h>
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/OperationMode.h>
#include <Zul/Proxy.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace Zul {
// What the public headers see of a delegate (Zul/Proxy.h): the counted,
// opaque base of the delegates below.
class ProxyDelegate : public ZulUtil::Shared {
protected:
    ProxyDelegate() = default;
};
}  // namespace Zul

namespace ZulInternal {

using Zul::MarshalStream;

// How a proxy reaches its object right now: through a connection
// (MarshalledDelegate) or, for a twoway proxy whose object is served by an
// adapter of the same communicator, by a direct call (CollocatedDelegate).
class Delegate : public Zul::ProxyDelegate {
public:
    virtual bool isCollocated() const noexcept = 0;
};
using DelegatePtr = ZulUtil::Handle<Delegate>;

// The delegate behind a proxy's opaque one (null stays null).
inline DelegatePtr delegateOf(const ZulUtil::Handle<Zul::ProxyDelegate>& delegate) noexcept {
    return DelegatePtr(static_cast<Delegate*>(delegate.get()));
}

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

// True for the failures that mean the request did not get through because
// the way to the peer broke, so trying again on a new connection may
// succeed.
bool isRetryable(const Zul::LocalException& ex);

// The retry handler for a failure after the request may have reached its
// target. A twoway request is repeated (through the proxy's handler) only
// when `mode` allows it; through the other forms the failure stands for
// earlier requests the connection took and lost, which a retry on a fresh
// connection would hide, so it is always raised.
int handleNonRepeatable(Zul::ObjectProxy& proxy, const NonRepeatable& ex, Zul::OperationMode mode, int cnt);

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
    // The same with the reply: `done` gets (null, reply, true) for success
    // with the results in `reply`, (null, reply, false) for a user
    // exception that `reply` carries, or (failure, null, false). Raises
    // FeatureNotSupportedException for a proxy that is not twoway and
    // SocketException (ENOBUFS) when the outgoing buffer is full; then
    // `done` is never called.
    void invokeAsyncReply(std::function<void(std::exception_ptr, MarshalStream*, bool)> done);

    // Raises the user exception that the reply carries, as itself when its
    // type is registered, else as UnknownUserException.
    [[noreturn]] void throwUserException();

    class Impl;

private:
    // The request is built in the caller's frame: a call allocates no Impl.
    static constexpr std::size_t kImplSize = 256;
    alignas(std::max_align_t) unsigned char storage_[kImplSize];
    Impl* impl_;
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
