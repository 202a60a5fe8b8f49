#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/Proxy.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <new>
#include <utility>

#include "runtime/Delegates.h"
#include "runtime/Dispatcher.h"
#include "runtime/Instance.h"
#include "runtime/Invocation.h"
#include "runtime/Protocol.h"

namespace ZulInternal {

using namespace Protocol;

namespace {

// An asio timer is not safe for concurrent use. An asynchronous request's
// timer is armed by the calling thread before the request can be answered;
// after that it is touched only on the thread of its reactor (each reactor
// has one thread), where its wait also completes, whichever thread ends the
// request.
void cancelOnItsThread(const std::shared_ptr<asio::steady_timer>& timer) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

// The batch of a connection while a batched request is written straight
// into it (ConnectionI::takeBatch): handed back with the request once it
// is complete, or without it when the request is abandoned.
class BatchLease {
public:
    BatchLease() = default;
    ~BatchLease() {
        if (connection_) connection_->returnBatch(*bytes_, start_, ConnectionI::BatchReturn::Withdraw);
    }
    BatchLease(const BatchLease&) = delete;
    BatchLease& operator=(const BatchLease&) = delete;

    // Swaps the connection's batch into `bytes`, where the request is
    // written from start() on.
    void take(ConnectionI& connection, Zul::ByteSeq& bytes) {
        connection.takeBatch(bytes);
        connection_ = &connection;
        bytes_ = &bytes;
        start_ = bytes.size();
    }
    bool held() const noexcept { return connection_ != nullptr; }
    std::size_t start() const noexcept { return start_; }
    // Hands the batch back with the request (see ConnectionI::returnBatch).
    bool give(ConnectionI::BatchReturn how, ConnectionI::SpaceCallback onSpace = nullptr) {
        ConnectionI* connection = std::exchange(connection_, nullptr);
        return connection->returnBatch(*bytes_, start_, how, std::move(onSpace));
    }

private:
    ConnectionI* connection_ = nullptr;  // the delegate's, which outlives the request
    Zul::ByteSeq* bytes_ = nullptr;
    std::size_t start_ = 0;
};

}  // namespace

// The request under construction and, for a twoway call, its reply. A
// batched request over TCP is written into the connection's batch itself.
class Outgoing::Impl {
public:
    Impl(MarshalledDelegateI& delegate, const std::string& operation, Zul::OperationMode mode, const Zul::Context* ctx,
         std::size_t paramsSize)
        : delegate_(delegate), ref_(*delegate.reference()), os_(ref_.instance()), is_(ref_.instance()) {
        Zul::ByteSeq& b = os_.bytes();
        const Zul::ByteSeq& target = ref_.encodedTarget();
        const Zul::Context& context = ctx ? *ctx : ref_.context();
        const std::size_t headSize = Zul::encodedRequestHeadSize(operation, context);
        const std::size_t prefixSize = target.size() + headSize + kEncapsHeaderSize;
        if (ref_.isBatch() && !delegate.sender()) {
            lease_.take(*delegate.connection(), b);
            const std::size_t want = b.size() + prefixSize + paramsSize;
            if (b.capacity() < want) b.reserve(std::max(b.capacity() * 2, want));
        } else {
            b.reserve(kHeaderSize + 4 + prefixSize + paramsSize);
            if (!ref_.isBatch()) {
                writeHeader(b, MessageType::Request);
                putInt32(b, 0);  // request id, given by the connection
            }
        }
        const std::size_t at = b.size();
        b.resize(at + prefixSize);
        Zul::Byte* p = writeBytesTo(b.data() + at, target.data(), target.size());
        Zul::writeRequestHead(p, operation, mode, context);
        encapsStart_ = at + target.size() + headSize;
        p = writeInt32To(b.data() + encapsStart_, 0);
        p[0] = kEncodingMajor;
        p[1] = kEncodingMinor;
    }

    MarshalStream& os() { return os_; }
    MarshalStream& is() { return is_; }

    // Closes the encapsulation and the frame; raises when the request is
    // above the message size limit.
    void finishFrame() {
        Zul::ByteSeq& b = os_.bytes();
        patchInt32(b, encapsStart_, static_cast<std::int32_t>(b.size() - encapsStart_));
        const std::size_t max = ref_.instance()->settings().messageSizeMax;
        // A batched request counts as a frame of its own would.
        const std::size_t body = b.size() - lease_.start();
        const std::size_t frameSize = ref_.isBatch() ? body + kHeaderSize + 4 : b.size();
        if (frameSize > max) {
            throw Zul::MemoryLimitException(__FILE__, __LINE__,
                                            "request of " + std::to_string(frameSize) +
                                                " bytes exceeds Zul.MessageSizeMax (" + std::to_string(max) +
                                                " bytes); nothing was sent");
        }
        if (!ref_.isBatch()) patchSize(b, 0, b.size());
    }

    // Hands the finished frame to the delegate's datagram sender, if it has
    // one; false for a delegate over TCP.
    bool sendDatagram() {
        const UdpSenderPtr& sender = delegate_.sender();
        if (!sender) return false;
        Zul::ByteSeq& b = os_.bytes();
        if (ref_.isBatch()) {
            sender->addBatchRequest(b.data(), b.size());
        } else {
            sender->send(b.data(), b.size());
        }
        return true;
    }

    bool tryInvoke(std::function<void()> onSpace) {
        if (ref_.isTwoway()) {
            throw Zul::FeatureNotSupportedException(__FILE__, __LINE__,
                                                    "a never-waiting invocation needs a oneway, batched or "
                                                    "datagram proxy");
        }
        finishFrame();
        Zul::ByteSeq& b = os_.bytes();
        // Datagrams never wait: a full send queue loses the datagram.
        if (sendDatagram()) return true;
        if (lease_.held()) return lease_.give(ConnectionI::BatchReturn::TryAdd, std::move(onSpace));
        return delegate_.connection()->trySendRequest(std::move(b), nullptr, std::move(onSpace));
    }

    void invokeAsync(std::function<void(std::exception_ptr)> done) {
        sendAsync([done = std::move(done)](ReplyWaiter& w) { done(replyOutcome(w)); });
    }

    void invokeAsyncReply(std::function<void(std::exception_ptr, MarshalStream*, bool)> done) {
        Zul::RuntimeInstance* instance = os_.instance();
        sendAsync([done = std::move(done), instance](ReplyWaiter& w) {
            ReplyHeader r;
            try {
                if (w.failure) w.failure->raise();
                r = decodeReply(w.reply.data(), w.reply.size());
                if (r.status > 1) raiseReplyFailure(r.status, r.id, r.facet, r.operation, r.text);
            } catch (...) {
                done(std::current_exception(), nullptr, false);
                return;
            }
            MarshalStream reply(instance);
            reply.bytes().assign(r.payload, r.payload + r.payloadSize);
            done(nullptr, &reply, r.status == 0);
        });
    }

    // Sends the request of a twoway call without waiting; `onDone` runs
    // once, on the thread that completes or fails it (the timer's when the
    // proxy's timeout passes first).
    void sendAsync(std::function<void(ReplyWaiter&)> onDone) {
        if (!ref_.isTwoway() || delegate_.sender()) {
            throw Zul::FeatureNotSupportedException(__FILE__, __LINE__, "an asynchronous request needs a twoway proxy");
        }
        finishFrame();
        const ConnectionIPtr connection = delegate_.connection();
        auto waiter = std::make_shared<ReplyWaiter>();
        const int timeout = ref_.effectiveTimeoutMs();
        std::shared_ptr<asio::steady_timer> timer;
        if (timeout >= 0) timer = std::make_shared<asio::steady_timer>(ref_.instance()->io());
        waiter->onDone = [onDone = std::move(onDone), timer](ReplyWaiter& w) {
            if (timer) cancelOnItsThread(timer);
            onDone(w);
        };
        // Armed before the request can be answered (see cancelOnItsThread).
        if (timer) {
            timer->expires_after(std::chrono::milliseconds(timeout));
            timer->async_wait([waiter, connection](const std::error_code& ec) {
                if (ec) return;  // cancelled: the reply or the failure came first
                connection->abandonRequest(waiter->requestId);
                waiter->fail(Zul::TimeoutException(__FILE__, __LINE__), true);
            });
        }
        if (!connection->trySendRequest(std::move(os_.bytes()), waiter, nullptr)) {
            waiter->onDone = nullptr;
            if (timer) cancelOnItsThread(timer);
            throw Zul::SocketException(__FILE__, __LINE__, ENOBUFS);
        }
    }

    // The outcome of a finished twoway request: null for a reply of
    // success or of a user exception, else the failure.
    static std::exception_ptr replyOutcome(const ReplyWaiter& w) {
        try {
            // The failure is thrown and caught again below so that the exception_ptr holds its
            // concrete type.
            if (w.failure) w.failure->raise();
            const ReplyHeader r = decodeReply(w.reply.data(), w.reply.size());
            if (r.status > 1) raiseReplyFailure(r.status, r.id, r.facet, r.operation, r.text);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }

    bool invoke() {
        finishFrame();
        Zul::ByteSeq& b = os_.bytes();

        if (sendDatagram()) return true;
        if (lease_.held()) {
            lease_.give(ConnectionI::BatchReturn::Add);
            return true;
        }
        const ConnectionIPtr& connection = delegate_.connection();
        if (!ref_.isTwoway()) {
            connection->sendRequest(std::move(b), nullptr);
            return true;
        }

        auto waiter = std::make_shared<ReplyWaiter>();
        const auto sentAt = std::chrono::steady_clock::now();
        connection->sendRequest(std::move(b), waiter);
        const int timeout = ref_.effectiveTimeoutMs();
        // Watching for the reply pays when replies on this connection came
        // back within the spin lately (a stream of quick calls); a slow
        // server, or many callers sharing the connection, would only burn
        // processors that the replies need.
        Instance& instance = *ref_.instance();
        const int spin = instance.settings().replySpinMicros;
        if (spin > 0 && connection->lastReplyMicros() < spin && instance.beginReplySpin()) {
            waiter->spinUntilDone(std::chrono::microseconds(spin));
            instance.endReplySpin();
        }
        {
            std::unique_lock lock(waiter->mutex);
            if (timeout < 0) {
                waiter->cond.wait(lock, [&] { return waiter->done; });
            } else if (!waiter->cond.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return waiter->done; })) {
                lock.unlock();
                connection->abandonRequest(waiter->requestId);
                throw NonRepeatable(Zul::TimeoutException(__FILE__, __LINE__));
            }
        }
        connection->noteReplyMicros(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sentAt).count());
        if (waiter->failure) {
            if (waiter->mayHaveReached) throw NonRepeatable(*waiter->failure);
            waiter->failure->raise();
        }
        ReplyHeader r;
        try {
            r = decodeReply(waiter->reply.data(), waiter->reply.size());
        } catch (const Zul::LocalException& ex) {
            throw NonRepeatable(ex);
        }
        if (r.status <= 1) {
            is_.bytes().assign(r.payload, r.payload + r.payloadSize);
            is_.pos(0);
            return r.status == 0;
        }
        try {
            raiseReplyFailure(r.status, r.id, r.facet, r.operation, r.text);
        } catch (const Zul::LocalException& ex) {
            throw NonRepeatable(ex);
        }
    }

private:
    MarshalledDelegateI& delegate_;
    const Reference& ref_;
    MarshalStream os_;
    MarshalStream is_;
    std::size_t encapsStart_ = 0;
    BatchLease lease_;  // after os_: the batch goes back before the stream holding it goes
};

Outgoing::Outgoing(MarshalledDelegate& delegate, const std::string& operation, Zul::OperationMode mode,
                   const Zul::Context* ctx, std::size_t paramsSize)
    : impl_(new (storage_) Impl(static_cast<MarshalledDelegateI&>(delegate), operation, mode, ctx, paramsSize)) {
    static_assert(sizeof(Impl) <= kImplSize && alignof(Impl) <= alignof(std::max_align_t));
}

Outgoing::~Outgoing() { impl_->~Impl(); }

MarshalStream& Outgoing::os() { return impl_->os(); }
MarshalStream& Outgoing::is() { return impl_->is(); }

void Outgoing::abort(const Zul::LocalException& ex) {
    ex.raise();
    __builtin_unreachable();  // raise() never returns
}

bool Outgoing::invoke() { return impl_->invoke(); }

bool Outgoing::tryInvoke(std::function<void()> onSpace) { return impl_->tryInvoke(std::move(onSpace)); }

void Outgoing::invokeAsync(std::function<void(std::exception_ptr)> done) { impl_->invokeAsync(std::move(done)); }

void Outgoing::invokeAsyncReply(std::function<void(std::exception_ptr, MarshalStream*, bool)> done) {
    impl_->invokeAsyncReply(std::move(done));
}

void Outgoing::throwUserException() { impl_->is().raiseUserException(); }

// Finds the servant for a call within the process. On success the adapter stays marked as in use
// until the destructor runs; on failure the mark is undone here.
Direct::Direct(const Zul::Current& current) {
    auto* adapter = dynamic_cast<ObjectAdapterI*>(current.adapter.get());
    if (!adapter) {
        throw Zul::ObjectNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation);
    }
    adapter->beginDirect();  // raises ObjectAdapterDeactivatedException
    adapter_ = adapter;
    servant_ = adapter->findFacet(current.id, current.facet);
    if (!servant_) {
        // Asked before endDirect, while the adapter is still held, to tell a missing facet from a
        // missing object.
        const bool identityKnown = adapter->hasIdentity(current.id);
        // A constructor that throws does not get its destructor run, so the matching endDirect
        // must be called by hand.
        adapter->endDirect();
        adapter_ = nullptr;
        if (identityKnown) {
            throw Zul::FacetNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation);
        }
        throw Zul::ObjectNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation);
    }
}

Direct::~Direct() {
    // The static cast holds because the constructor stores nothing but an ObjectAdapterI in
    // adapter_.
    if (adapter_) static_cast<ObjectAdapterI*>(adapter_.get())->endDirect();
}

}  // namespace ZulInternal
