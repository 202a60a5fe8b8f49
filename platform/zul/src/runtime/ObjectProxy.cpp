#include <Zul/Communicator.h>
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/Proxy.h>
#include <Zul/UserException.h>

#include <memory>
#include <ostream>
#include <thread>

#include "runtime/Delegates.h"
#include "runtime/Dispatcher.h"
#include "runtime/Instance.h"
#include "runtime/Invocation.h"
#include "runtime/Protocol.h"
#include "runtime/Reference.h"
#include "runtime/Udp.h"

namespace Zul {

using ZulInternal::isRetryable;
using ZulInternal::Reference;
using ZulInternal::referenceOf;
using ZulInternal::ReferencePtr;

namespace {

// The new proxy starts with a reference but no delegate; its first call finds a route of its own.
ObjectPrx wrap(const ReferencePtr& ref) { return ObjectPrx(new ObjectProxy(ref)); }

}  // namespace

// Leaves the proxy without a reference until zul_copyFrom supplies one. The comparisons test for
// that state; the methods that go through referenceOf(ref_) do not, so they need the reference set
// first.
ObjectProxy::ObjectProxy() = default;

ObjectProxy::ObjectProxy(const ZulUtil::Handle<ProxyReference>& ref) : ref_(ref) {}

ObjectProxy::~ObjectProxy() = default;

// Compares references, not delegates: two proxies using different connections are equal when their
// references are. Two proxies without a reference are equal, and one without never equals one
// with.
bool ObjectProxy::operator==(const ObjectProxy& other) const {
    if (!ref_ || !other.ref_) return !ref_ && !other.ref_;
    return *referenceOf(ref_) == *referenceOf(other.ref_);
}

// A proxy without a reference sorts before one that has it, and two without are equivalent, which
// agrees with operator==.
bool ObjectProxy::operator<(const ObjectProxy& other) const {
    if (!ref_ || !other.ref_) return !ref_ && other.ref_;
    return *referenceOf(ref_) < *referenceOf(other.ref_);
}

CommunicatorPtr ObjectProxy::zul_getCommunicator() const { return referenceOf(ref_)->instance()->communicator(); }
std::string ObjectProxy::zul_toString() const { return referenceOf(ref_)->toString(); }
Identity ObjectProxy::zul_getIdentity() const { return referenceOf(ref_)->identity(); }
ObjectPrx ObjectProxy::zul_identity(const Identity& id) const {
    // An identity must have a name; reading a proxy from a stream enforces the same rule with its
    // own exception.
    if (id.name.empty()) throw IllegalIdentityException(__FILE__, __LINE__, id);
    return wrap(referenceOf(ref_)->changeIdentity(id));
}
Context ObjectProxy::zul_getContext() const { return referenceOf(ref_)->context(); }
ObjectPrx ObjectProxy::zul_context(const Context& ctx) const { return wrap(referenceOf(ref_)->changeContext(ctx)); }
std::string ObjectProxy::zul_getFacet() const { return referenceOf(ref_)->facet(); }
ObjectPrx ObjectProxy::zul_facet(const std::string& facet) const { return wrap(referenceOf(ref_)->changeFacet(facet)); }
ObjectPrx ObjectProxy::zul_timeout(int timeoutMs) const { return wrap(referenceOf(ref_)->changeTimeout(timeoutMs)); }
int ObjectProxy::zul_getTimeout() const { return referenceOf(ref_)->timeoutMs(); }

ObjectPrx ObjectProxy::zul_twoway() const { return wrap(referenceOf(ref_)->changeForm(Reference::Form::Twoway)); }
ObjectPrx ObjectProxy::zul_oneway() const { return wrap(referenceOf(ref_)->changeForm(Reference::Form::Oneway)); }
ObjectPrx ObjectProxy::zul_batchOneway() const {
    return wrap(referenceOf(ref_)->changeForm(Reference::Form::BatchOneway));
}
ObjectPrx ObjectProxy::zul_datagram() const { return wrap(referenceOf(ref_)->changeForm(Reference::Form::Datagram)); }
ObjectPrx ObjectProxy::zul_batchDatagram() const {
    return wrap(referenceOf(ref_)->changeForm(Reference::Form::BatchDatagram));
}
bool ObjectProxy::zul_isTwoway() const { return referenceOf(ref_)->form() == Reference::Form::Twoway; }
bool ObjectProxy::zul_isOneway() const { return referenceOf(ref_)->form() == Reference::Form::Oneway; }
bool ObjectProxy::zul_isBatchOneway() const { return referenceOf(ref_)->form() == Reference::Form::BatchOneway; }
bool ObjectProxy::zul_isDatagram() const { return referenceOf(ref_)->form() == Reference::Form::Datagram; }
bool ObjectProxy::zul_isBatchDatagram() const { return referenceOf(ref_)->form() == Reference::Form::BatchDatagram; }

const std::string& ObjectProxy::zul_staticId() {
    // Initialized once, on the first call, even when threads race for it, so the returned
    // reference stays valid for the callers.
    static const std::string id = "::Zul::Object";
    return id;
}

void ObjectProxy::zul_copyFrom(const ObjectProxy& other) {
    ZulUtil::SmallMutex::Lock lock(mutex_);
    ref_ = other.ref_;
    delegate_ = nullptr;
}

ZulUtil::Handle<ProxyDelegate> ObjectProxy::zul_delegate() {
    ZulUtil::SmallMutex::Lock lock(mutex_);
    if (delegate_) return delegate_;
    const ReferencePtr ref(referenceOf(ref_));
    ZulInternal::Instance* instance = ref->instance();
    instance->checkNotDestroyed();
    if (ref->isTwoway()) {
        if (ZulInternal::ObjectAdapterIPtr adapter = instance->findCollocatedAdapter(*ref)) {
            delegate_ = new ZulInternal::CollocatedDelegateI(ref, adapter);
            return delegate_;
        }
    }
    const ZulInternal::EndpointSeq endpoints = ref->usableEndpoints();
    if (endpoints.empty()) throw NoEndpointException(__FILE__, __LINE__, ref->toString());
    if (ref->isDatagram()) {
        delegate_ = new ZulInternal::MarshalledDelegateI(ref, instance->getUdpSender(endpoints.front()));
    } else {
        delegate_ = new ZulInternal::MarshalledDelegateI(ref, instance->getConnection(endpoints));
    }
    return delegate_;
}

int ObjectProxy::zul_handleException(const LocalException& ex, int cnt) {
    {
        ZulUtil::SmallMutex::Lock lock(mutex_);
        delegate_ = nullptr;
    }
    ZulInternal::Instance* instance = referenceOf(ref_)->instance();
    const auto& intervals = instance->settings().retryIntervals;
    if (!isRetryable(ex) || cnt < 0 || static_cast<std::size_t>(cnt) >= intervals.size() || instance->isDestroyed()) {
        ex.raise();
    }
    const int pause = intervals[static_cast<std::size_t>(cnt)];
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    instance->traceNetwork(1, "retrying " + referenceOf(ref_)->toString() + " after " + ex.zul_name());
    return cnt + 1;
}

void ObjectProxy::zul_checkTwowayOnly(const std::string& operation) const {
    if (!zul_isTwoway()) throw TwowayOnlyException(__FILE__, __LINE__, operation);
}

namespace {

// One call through whatever delegate the proxy has, with the runtime's
// retry rules; shared by the base-object operations and zul_invoke.
bool invokeWithRetry(ObjectProxy& proxy, const std::string& operation, OperationMode mode,
                     std::span<const Byte> inParams, ByteSeq& outParams, const Context* ctx) {
    int cnt = 0;
    while (true) {
        try {
            const ZulUtil::Handle<ProxyDelegate> held = proxy.zul_delegate();
            auto& delegate = static_cast<ZulInternal::Delegate&>(*held);
            if (delegate.isCollocated()) {
                auto& collocated = static_cast<ZulInternal::CollocatedDelegateI&>(delegate);
                const Current current = collocated.makeCurrent(operation, mode, ctx);
                ZulInternal::Direct direct(current);
                ZulInternal::DispatchResult r = ZulInternal::dispatchToServant(
                    *direct.servant(), ByteSeq(inParams.begin(), inParams.end()), current);
                if (r.status == DispatchStatus::OK || r.status == DispatchStatus::UserException) {
                    outParams.swap(r.payload);
                    return r.status == DispatchStatus::OK;
                }
                try {
                    ZulInternal::raiseReplyFailure(static_cast<Byte>(r.status), r.id, r.facet, r.operation, r.text);
                } catch (const LocalException& ex) {
                    throw ZulInternal::NonRepeatable(ex);
                }
            }
            auto& marshalled = static_cast<ZulInternal::MarshalledDelegateI&>(delegate);
            const Reference& ref = *marshalled.reference();
            if (ref.isBatch() && marshalled.connection()) {
                marshalled.connection()->addBatchRequest(ref.encodedTarget(), operation, mode,
                                                         ctx ? *ctx : ref.context(), inParams);
                return true;
            }
            if (ref.form() == ZulInternal::Reference::Form::Oneway && marshalled.connection()) {
                // Marshalled straight into the connection's buffer.
                const Context& context = ctx ? *ctx : ref.context();
                const std::size_t headSize = encodedRequestHeadSize(operation, context);
                Byte small[256];
                std::unique_ptr<Byte[]> large;
                Byte* head = small;
                if (headSize > sizeof small) {
                    large.reset(new Byte[headSize]);
                    head = large.get();
                }
                writeRequestHead(head, operation, mode, context);
                marshalled.connection()->sendOneway(
                    ZulInternal::Protocol::RequestParts{ref.encodedTarget(), {head, headSize}, inParams});
                return true;
            }
            ZulInternal::Outgoing out(marshalled, operation, mode, ctx, inParams.size());
            ByteSeq& b = out.os().bytes();
            b.insert(b.end(), inParams.begin(), inParams.end());
            const bool ok = out.invoke();
            if (proxy.zul_isTwoway()) outParams = out.is().bytes();
            return ok;
        } catch (const ZulInternal::NonRepeatable& nr) {
            cnt = ZulInternal::handleNonRepeatable(proxy, nr, mode, cnt);
        } catch (const LocalException& ex) {
            cnt = proxy.zul_handleException(ex, cnt);
        }
    }
}

// A twoway base-object call: the result bytes, or the failure raised.
ZulInternal::MarshalStream callBase(ObjectProxy& proxy, const std::string& operation, const ByteSeq& inParams,
                                    const Context* ctx) {
    proxy.zul_checkTwowayOnly(operation);
    ByteSeq out;
    ZulInternal::Instance* instance = referenceOf(proxy.zul_reference())->instance();
    if (!invokeWithRetry(proxy, operation, OperationMode::Nonmutating, inParams, out, ctx)) {
        ZulInternal::MarshalStream is(instance);
        is.bytes().swap(out);
        try {
            is.raiseUserException();
        } catch (const UserException& ex) {
            throw UnknownUserException(__FILE__, __LINE__, ex.zul_id());
        }
    }
    ZulInternal::MarshalStream is(instance);
    is.bytes().swap(out);
    return is;
}

}  // namespace

// Without an explicit context the one stored in the reference is used.
bool ObjectProxy::zul_isA(const std::string& typeId) { return zul_isA(typeId, referenceOf(ref_)->context()); }
bool ObjectProxy::zul_isA(const std::string& typeId, const Context& ctx) {
    ZulInternal::MarshalStream os(referenceOf(ref_)->instance());
    os.write(typeId);
    ZulInternal::MarshalStream is = callBase(*this, "zul_isA", os.bytes(), &ctx);
    bool result = false;
    is.read(result);
    return result;
}

void ObjectProxy::zul_ping() { zul_ping(referenceOf(ref_)->context()); }
void ObjectProxy::zul_ping(const Context& ctx) {
    ByteSeq out;
    // Skips callBase and its twoway check, so a ping may go out in other forms as well, where no
    // reply confirms that the target exists.
    invokeWithRetry(*this, "zul_ping", OperationMode::Nonmutating, ByteSeq(), out, &ctx);
}

std::string ObjectProxy::zul_id() { return zul_id(referenceOf(ref_)->context()); }
std::string ObjectProxy::zul_id(const Context& ctx) {
    ZulInternal::MarshalStream is = callBase(*this, "zul_id", ByteSeq(), &ctx);
    std::string result;
    is.read(result);
    return result;
}

StringSeq ObjectProxy::zul_ids() { return zul_ids(referenceOf(ref_)->context()); }
StringSeq ObjectProxy::zul_ids(const Context& ctx) {
    ZulInternal::MarshalStream is = callBase(*this, "zul_ids", ByteSeq(), &ctx);
    StringSeq result;
    is.read(result);
    return result;
}

bool ObjectProxy::zul_invoke(const std::string& operation, OperationMode mode, const ByteSeq& inParams,
                             ByteSeq& outParams) {
    // The null context leaves the choice to the code that builds the request. As in the overloads
    // below, false means outParams holds an encoded user exception.
    return invokeWithRetry(*this, operation, mode, inParams, outParams, nullptr);
}

bool ObjectProxy::zul_invoke(const std::string& operation, OperationMode mode, const ByteSeq& inParams,
                             ByteSeq& outParams, const Context& ctx) {
    return invokeWithRetry(*this, operation, mode, inParams, outParams, &ctx);
}

// The span must stay valid until the call returns, retries included, because each attempt copies
// the parameters from it again.
bool ObjectProxy::zul_invokeSpan(const std::string& operation, OperationMode mode, std::span<const Byte> inParams,
                                 ByteSeq& outParams, const Context& ctx) {
    return invokeWithRetry(*this, operation, mode, inParams, outParams, &ctx);
}

void ObjectProxy::zul_flushBatchRequests() {
    ZulInternal::DelegatePtr delegate;
    try {
        delegate = ZulInternal::delegateOf(zul_delegate());
    } catch (const NoEndpointException&) {
        return;  // nothing can have been batched
    }
    // A collocated call is dispatched at once, so no batch can be waiting.
    if (delegate->isCollocated()) return;
    try {
        static_cast<ZulInternal::MarshalledDelegateI&>(*delegate).flushBatch();
    } catch (const ZulInternal::NonRepeatable& nr) {
        // Unwraps the exception for the caller; the flush is not attempted again.
        nr.get()->raise();
    }
}

bool ObjectProxy::zul_trySend(const std::string& operation, OperationMode mode, const ByteSeq& inParams,
                              const Context& ctx, std::function<void()> onSpace) {
    if (zul_isTwoway()) {
        throw FeatureNotSupportedException(__FILE__, __LINE__, "zul_trySend needs a oneway, batched or datagram proxy");
    }
    for (int attempt = 0;; ++attempt) {
        try {
            const ZulUtil::Handle<ProxyDelegate> delegate = zul_delegate();
            ZulInternal::Outgoing out(static_cast<ZulInternal::MarshalledDelegate&>(*delegate), operation, mode, &ctx,
                                      inParams.size());
            ByteSeq& b = out.os().bytes();
            b.insert(b.end(), inParams.begin(), inParams.end());
            return out.tryInvoke(onSpace);
        } catch (const ZulInternal::NonRepeatable& nr) {
            // Earlier requests on that connection may be lost: say so, and
            // let the next call look for a connection again.
            zul_forgetDelegate();
            nr.get()->raise();
        } catch (const LocalException& ex) {
            // A request that cannot have left gets one more try at once, on
            // a fresh connection (the old one may simply have been closed).
            zul_forgetDelegate();
            if (attempt > 0 || !isRetryable(ex) || referenceOf(ref_)->instance()->isDestroyed()) ex.raise();
        }
    }
}

bool ObjectProxy::zul_trySend(const EncodedRequest& request, const std::function<void()>& onSpace,
                              UnsentNotice* unsent) {
    if (zul_isTwoway()) {
        throw FeatureNotSupportedException(__FILE__, __LINE__, "zul_trySend needs a oneway, batched or datagram proxy");
    }
    const ZulInternal::Reference& ref = *referenceOf(ref_);
    const ZulInternal::Protocol::RequestParts parts{ref.encodedTarget(), request.head, request.params};
    for (int attempt = 0;; ++attempt) {
        try {
            const ZulUtil::Handle<ProxyDelegate> delegate = zul_delegate();
            auto& marshalled = static_cast<ZulInternal::MarshalledDelegateI&>(*delegate);
            if (const ZulInternal::UdpSenderPtr& sender = marshalled.sender()) {
                // Datagrams never wait: a full send queue loses the datagram.
                const std::size_t max = ref.instance()->settings().messageSizeMax;
                if (parts.frameSize() > max) {
                    throw MemoryLimitException(__FILE__, __LINE__,
                                               "request of " + std::to_string(parts.frameSize()) +
                                                   " bytes exceeds Zul.MessageSizeMax (" + std::to_string(max) +
                                                   " bytes); nothing was sent");
                }
                sender->sendParts(parts, ref.isBatch());
                return true;
            }
            return marshalled.connection()->trySendParts(parts, ref.isBatch(), onSpace, unsent);
        } catch (const ZulInternal::NonRepeatable& nr) {
            zul_forgetDelegate();
            nr.get()->raise();
        } catch (const LocalException& ex) {
            zul_forgetDelegate();
            if (attempt > 0 || !isRetryable(ex) || ref.instance()->isDestroyed()) ex.raise();
        }
    }
}

int ObjectProxy::zul_reactor() {
    ZulInternal::Instance* here = ZulInternal::Instance::ofThisIoThread();
    if (here == nullptr || referenceOf(ref_)->instance() != here) return -1;
    ZulUtil::SmallMutex::Lock lock(mutex_);
    if (!delegate_ || static_cast<const ZulInternal::Delegate&>(*delegate_).isCollocated()) return -1;
    const ZulInternal::ConnectionIPtr& connection =
        static_cast<const ZulInternal::MarshalledDelegateI&>(*delegate_).connection();
    return connection ? here->reactorIndex(connection->reactor()) : -1;
}

void ObjectProxy::zul_pingAsync(std::function<void(std::exception_ptr)> done) {
    // Stands outside the try block, so a proxy of the wrong form makes this throw to the caller
    // rather than report through `done`.
    zul_checkTwowayOnly("zul_ping");
    ZulInternal::DelegatePtr delegate;
    try {
        delegate = ZulInternal::delegateOf(zul_delegate());
        if (delegate->isCollocated()) {
            // Blocks, with the usual retries, and then reaches done(nullptr) at the end, so `done`
            // runs on the calling thread before this method returns.
            zul_ping();  // a direct call: nothing to wait for
        } else {
            ZulInternal::Outgoing out(static_cast<ZulInternal::MarshalledDelegate&>(*delegate), "zul_ping",
                                      OperationMode::Nonmutating, nullptr);
            // The captured handle keeps the proxy alive until the outcome arrives, which requires
            // a proxy owned by handles and not one on the stack.
            out.invokeAsync([self = ObjectPrx(this), done](std::exception_ptr failure) {
                if (failure) {
                    try {
                        // Rethrown only to sort the failure by type. A missing object is an answer
                        // from the peer, so the connection works and the delegate is kept.
                        std::rethrow_exception(failure);
                    } catch (const ObjectNotExistException&) {
                    } catch (const LocalException&) {
                        self->zul_forgetDelegate();  // the next call makes a fresh connection
                    } catch (...) {
                    }
                }
                done(failure);
            });
            // Skips the done(nullptr) below; the callback reports the outcome.
            return;
        }
    } catch (const ZulInternal::NonRepeatable& nr) {
        zul_forgetDelegate();
        try {
            // Raising and catching again turns the stored exception into an exception_ptr for
            // `done`. A ping that fails to start is reported this way and not retried.
            nr.get()->raise();
        } catch (...) {
            done(std::current_exception());
        }
        return;
    } catch (const LocalException& ex) {
        zul_forgetDelegate();
        try {
            ex.raise();
        } catch (...) {
            done(std::current_exception());
        }
        return;
    }
    done(nullptr);
}

void ObjectProxy::zul_forgetDelegate() {
    ZulUtil::SmallMutex::Lock lock(mutex_);
    delegate_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const ObjectPrx& prx) {
    // A null proxy prints as nothing.
    return out << (prx ? prx->zul_toString() : std::string());
}

}  // namespace Zul

namespace ZulInternal {

// Failures that mean the request did not get through because the way to
// the peer broke, so trying again on a new connection may succeed. A
// connect timeout is not among them: it already spent the whole bound the
// caller set (Zul.Connection.ConnectTimeout) on a peer that does not
// answer, and trying again would double the wait for the same answer.
bool isRetryable(const Zul::LocalException& ex) {
    return dynamic_cast<const Zul::ConnectFailedException*>(&ex) ||  // refused included
           dynamic_cast<const Zul::ConnectionLostException*>(&ex) ||
           dynamic_cast<const Zul::CloseConnectionException*>(&ex);
}

// Decides on a request that may already have been carried out. Repeating a Normal operation could
// run it twice, so it is raised at once, as is a failure on a proxy that is not twoway. A twoway
// zul_ping, being Nonmutating, goes on to the ordinary retry rules.
int handleNonRepeatable(Zul::ObjectProxy& proxy, const NonRepeatable& ex, Zul::OperationMode mode, int cnt) {
    if (mode == Zul::OperationMode::Normal || !proxy.zul_isTwoway()) ex.get()->raise();
    return proxy.zul_handleException(*ex.get(), cnt);
}

}  // namespace ZulInternal

namespace Zul {

using ZulInternal::Endpoint;
using ZulInternal::EndpointSeq;
using ZulInternal::InstancePtr;

// A proxy in a stream: a byte 0 for a null proxy; otherwise 1, the
// identity, the facet, the delivery form, the timeout, the context and the
// endpoints (docs/protocol.md).
void MarshalStream::write(const Zul::ObjectPrx& v) {
    if (!v) {
        write(Zul::Byte{0});
        return;
    }
    const Reference& ref = *referenceOf(v->zul_reference());
    write(Zul::Byte{1});
    write(ref.identity());
    write(ref.facet());
    // The enumerators' numeric values go on the wire, here and for the transport below, so
    // renumbering either enum changes the format.
    write(static_cast<Zul::Byte>(ref.form()));
    write(static_cast<std::int32_t>(ref.timeoutMs()));
    write(ref.context());
    writeSize(ref.endpoints().size());
    for (const auto& ep : ref.endpoints()) {
        write(static_cast<Zul::Byte>(ep.transport));
        write(ep.host);
        write(static_cast<std::int32_t>(ep.port));
        write(static_cast<std::int32_t>(ep.timeoutMs));
    }
}

void MarshalStream::read(Zul::ObjectPrx& v) {
    // `v` is assigned only for a null proxy or at the very end, so a failed read leaves it as it
    // was.
    Zul::Byte present = 0;
    read(present);
    if (present == 0) {
        v = nullptr;
        return;
    }
    if (present != 1) {
        throw Zul::ProxyUnmarshalException(__FILE__, __LINE__,
                                           "a proxy starts with 0 (null) or 1, not " + std::to_string(present));
    }
    // The new reference belongs to an instance, so one is required here; a null proxy has already
    // been read without it.
    if (!instance_) {
        throw Zul::ProxyUnmarshalException(__FILE__, __LINE__,
                                           "a proxy cannot be read from a stream made without a communicator; "
                                           "give the stream the communicator's instance");
    }
    Zul::Identity id;
    read(id);
    std::string facet;
    read(facet);
    Zul::Byte form = 0;
    read(form);
    // Relies on BatchDatagram being the highest enumerator; the check must come before the cast to
    // Form.
    if (form > static_cast<Zul::Byte>(Reference::Form::BatchDatagram)) {
        throw Zul::ProxyUnmarshalException(__FILE__, __LINE__, "unknown delivery form " + std::to_string(form));
    }
    std::int32_t timeout = 0;
    read(timeout);
    Zul::Context ctx;
    read(ctx);
    // Each endpoint takes at least 11 bytes (transport, a one-byte host, port, timeout).
    const std::size_t n = readCheckedSize(11);
    EndpointSeq endpoints;
    endpoints.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        Endpoint ep;
        Zul::Byte transport = 0;
        read(transport);
        if (transport > 2) {
            throw Zul::ProxyUnmarshalException(__FILE__, __LINE__, "unknown transport " + std::to_string(transport));
        }
        ep.transport = static_cast<Endpoint::Transport>(transport);
        read(ep.host);
        std::int32_t port = 0;
        read(port);
        std::int32_t epTimeout = 0;
        read(epTimeout);
        // The port travels as 32 bits, so values such as -1 or 65536 can arrive and are refused
        // here; 0 is accepted.
        if (port < 0 || port > 65535 || ep.host.empty()) {
            throw Zul::ProxyUnmarshalException(__FILE__, __LINE__, "invalid endpoint address in a proxy");
        }
        ep.port = port;
        // Folds every negative timeout into one value, so -5000 becomes -1; the proxy's own
        // timeout is treated alike below.
        ep.timeoutMs = epTimeout < 0 ? -1 : epTimeout;
        endpoints.push_back(std::move(ep));
    }
    if (id.name.empty()) {
        throw Zul::ProxyUnmarshalException(__FILE__, __LINE__, "a proxy with an empty identity name");
    }
    // The checks are all done by now, since the identity, facet, endpoints and context are moved
    // away here and must not be used afterwards.
    ReferencePtr ref = new Reference(InstancePtr(ZulInternal::instanceOf(instance_)), std::move(id), std::move(facet),
                                     static_cast<Reference::Form>(form), std::move(endpoints), std::move(ctx),
                                     timeout < 0 ? -1 : timeout);
    v = Zul::ObjectPrx(new Zul::ObjectProxy(ref));
}

}  // namespace Zul
