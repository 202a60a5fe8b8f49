#include "runtime/Connection.h"

#include "runtime/ObjectAdapterI.h"
#include "runtime/TlsContext.h"

#include <Zul/Proxy.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace ZulInternal {

using Clock = std::chrono::steady_clock;
using namespace Protocol;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The slots of the ring of unwritten oneway frames that a connection keeps
// once they are written; more, left by a burst, are given back.
constexpr std::size_t kKeepOnewaySlots = 64;
// A send queue at least this long that drains tells that the peer reads.
constexpr std::size_t kBusyPeerQueue = 64 * 1024;
// Oneway requests less than this apart count as a stream, coalesced by the
// reactor rather than written one system call each by their callers.
constexpr std::chrono::microseconds kOnewayBurstGap(20);

Zul::ConnectionLostException lost(const std::error_code& ec) {
    return Zul::ConnectionLostException(__FILE__, __LINE__, ec == asio::error::eof ? 0 : ec.value());
}

}  // namespace

namespace {
struct CorkState {
    int depth = 0;
    std::vector<ConnectionIPtr> held;
};
thread_local CorkState tCork;

// A write buffer that each thread keeps between writes, so that the next
// burst of requests it queues on an idle connection starts in a buffer of
// the right size instead of growing one from nothing; the buffer goes back
// to a thread when its bytes are written. Kept only up to kSpareMax bytes.
// A few more wait in a shared stock, for a thread that queues requests on
// connections whose bytes other threads write (its buffers go with them).
constexpr std::size_t kSpareMax = 256 * 1024;
constexpr std::size_t kSharedSpares = 8;
thread_local Zul::ByteSeq tSpare;

struct SharedSpares {
    std::mutex mutex;
    Zul::ByteSeq buffers[kSharedSpares];
    std::size_t count = 0;
};
// Never destroyed: threads may give buffers back while the process ends.
SharedSpares& sharedSpares() {
    static SharedSpares* spares = new SharedSpares;
    return *spares;
}

void recycleBuffer(Zul::ByteSeq& buffer) noexcept {
    if (buffer.capacity() == 0 || buffer.capacity() > kSpareMax) {
        Zul::ByteSeq().swap(buffer);
        return;
    }
    buffer.clear();
    if (buffer.capacity() > tSpare.capacity()) buffer.swap(tSpare);  // the smaller one goes on
    if (buffer.capacity() > 0) {
        SharedSpares& shared = sharedSpares();
        std::lock_guard lock(shared.mutex);
        if (shared.count < kSharedSpares) shared.buffers[shared.count++].swap(buffer);
    }
    Zul::ByteSeq().swap(buffer);
}

void takeSpare(Zul::ByteSeq& buffer, std::size_t size) noexcept {
    if (tSpare.capacity() < size) {
        SharedSpares& shared = sharedSpares();
        std::lock_guard lock(shared.mutex);
        if (shared.count > 0) tSpare.swap(shared.buffers[--shared.count]);
    }
    if (tSpare.capacity() >= size && tSpare.capacity() > buffer.capacity()) buffer.swap(tSpare);
}

}  // namespace

WriteCork::WriteCork() noexcept { ++tCork.depth; }

WriteCork::~WriteCork() {
    if (--tCork.depth > 0) return;
    // Deliveries resumed while writing (space callbacks) are not corked:
    // depth is 0 here. Writing may add to `held` only through a new cork,
    // which writes its own.
    std::vector<ConnectionIPtr> held;
    held.swap(tCork.held);
    if (held.size() == 1) {
        // A lone connection is written at once by this thread: nothing to
        // spread, and a hand-over would only add a wake-up to its latency.
        held.front()->uncork();
    } else {
        handOver(held);
    }
    held.clear();
    if (tCork.held.empty()) tCork.held.swap(held);  // keep the capacity
}

void WriteCork::handOver(std::vector<ConnectionIPtr>& held) {
    // The connections of this thread's own reactor are written here; those
    // of each other reactor go to it in one task, so that one read costs
    // each reactor at most one hand-over and one wake-up, and their system
    // calls run on as many threads. The order of connections per reactor is
    // kept; each stays corked until its reactor writes it, so what anyone
    // queues on it meanwhile follows in order.
    std::vector<std::pair<asio::io_context*, std::vector<ConnectionIPtr>>> others;
    for (ConnectionIPtr& c : held) {
        asio::io_context& io = c->reactor();
        if (io.get_executor().running_in_this_thread()) continue;
        auto p = std::find_if(others.begin(), others.end(), [&io](const auto& entry) { return entry.first == &io; });
        if (p == others.end()) {
            others.emplace_back(&io, std::vector<ConnectionIPtr>());
            p = std::prev(others.end());
        }
        p->second.push_back(std::move(c));
    }
    for (auto& [io, connections] : others) {
        asio::post(*io, [connections = std::move(connections)] {
            for (const ConnectionIPtr& c : connections) c->uncork();
        });
    }
    for (const ConnectionIPtr& c : held) {
        if (c) c->uncork();
    }
}

bool WriteCork::active() noexcept { return tCork.depth > 0; }

void WriteCork::hold(ConnectionI* connection) { tCork.held.emplace_back(connection); }

void ReplyWaiter::complete(Zul::ByteSeq&& body) {
    std::function<void(ReplyWaiter&)> callback;
    {
        std::lock_guard lock(mutex);
        if (done) return;
        reply = std::move(body);
        done = true;
        ready.store(true, std::memory_order_release);
        callback.swap(onDone);
    }
    cond.notify_all();
    if (callback) callback(*this);
}

void ReplyWaiter::fail(const Zul::LocalException& ex, bool reached) {
    std::function<void(ReplyWaiter&)> callback;
    {
        std::lock_guard lock(mutex);
        if (done) return;
        failure = ex.cloneLocal();
        mayHaveReached = reached;
        done = true;
        ready.store(true, std::memory_order_release);
        callback.swap(onDone);
    }
    cond.notify_all();
    if (callback) callback(*this);
}

void ReplyWaiter::spinUntilDone(std::chrono::microseconds spin) const {
    if (spin.count() <= 0 || ready.load(std::memory_order_acquire)) return;
    const auto deadline = Clock::now() + spin;
    while (!ready.load(std::memory_order_acquire) && Clock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }
}

ConnectionI::ConnectionI(const InstancePtr& instance, EndpointSeq endpoints, std::string key)
    : instance_(instance),
      settings_(instance->settings()),
      incoming_(false),
      endpoints_(std::move(endpoints)),
      key_(std::move(key)),
      strand_(asio::make_strand(instance->nextIo())),
      stream_(static_cast<asio::io_context&>(strand_.context())),
      watchdogs_(instance->watchdogs(static_cast<asio::io_context&>(strand_.context()))),
      reader_(instance->settings().messageSizeMax) {
    instance_->counters().connectionOpened();
}

ConnectionI::ConnectionI(const InstancePtr& instance, StreamSocket stream, const ObjectAdapterIPtr& adapter)
    : instance_(instance),
      settings_(instance->settings()),
      incoming_(true),
      adapter_(adapter),
      strand_(asio::make_strand(stream.ioContext())),
      stream_(std::move(stream)),
      watchdogs_(instance->watchdogs(static_cast<asio::io_context&>(strand_.context()))),
      reader_(instance->settings().messageSizeMax),
      inlineDispatch_(adapter->dispatchesOnIoThread()),
      dispatch_(std::make_unique<DispatchState>()) {
    state_ = State::Active;
    ends_ = stream_.ends();
    endsKnown_ = true;
    secure_ = stream_.isSecure();
    if (secure_) peerSubject_ = TlsContext::peerSubject(stream_.ssl());
    instance_->counters().connectionOpened();
}

ConnectionI::~ConnectionI() {
    if (!finished_) instance_->counters().connectionClosed();
}

void ConnectionI::post(void (ConnectionI::*method)()) {
    asio::post(strand_, [self = ConnectionIPtr(this), method] { (self.get()->*method)(); });
}

void ConnectionI::start() {
    if (incoming_) {
        asio::post(strand_, [self = ConnectionIPtr(this)] {
            std::error_code ec;
            self->stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
            self->stream_.socket().non_blocking(true, ec);
            self->watchClientLiveness();
            {
                std::unique_lock lock(self->mutex_);
                self->fd_ = self->stream_.directFd();
                self->queueLocked(lock, headerOnlyFrame(MessageType::ValidateConnection), false);
            }
            self->armRead();
            self->instance_->traceNetwork(1, "accepted " + self->toString());
        });
        return;
    }
    asio::post(strand_, [self = ConnectionIPtr(this)] {
        int timeout = self->settings_.connectTimeoutMs;
        if (!self->endpoints_.empty() && self->endpoints_.front().timeoutMs >= 0) {
            timeout = self->endpoints_.front().timeoutMs;
        }
        self->connect_ = std::make_unique<ConnectState>();
        self->connect_->deadline = Clock::now() + std::chrono::milliseconds(timeout);
        self->armWatchdog(self->connect_->deadline);
        self->connectNext(0);
    });
}

void ConnectionI::connectNext(std::size_t index) {
    if (finished_) return;
    if (index >= endpoints_.size()) {
        if (connect_->error) {
            const std::unique_ptr<Zul::LocalException> error = std::move(connect_->error);
            finish(error.get(), false);
        } else {
            Zul::ConnectFailedException ex(__FILE__, __LINE__, 0);
            finish(&ex, false);
        }
        return;
    }
    const Endpoint& ep = endpoints_[index];
    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(ep.host, ec);
    if (!ec) {
        connectTo(index, {asio::ip::tcp::endpoint(address, static_cast<unsigned short>(ep.port))});
        return;
    }
    connect_->resolver = std::make_unique<asio::ip::tcp::resolver>(static_cast<asio::io_context&>(strand_.context()));
    connect_->resolver->async_resolve(
        ep.host, std::to_string(ep.port),
        asio::bind_executor(strand_, [self = ConnectionIPtr(this), index](
                                         const std::error_code& rec,
                                         const asio::ip::tcp::resolver::results_type& results) {
            if (self->finished_ || !self->connect_) return;
            self->connect_->resolver.reset();
            if (rec) {
                self->connect_->error = std::make_unique<Zul::DNSException>(
                    __FILE__, __LINE__, rec.value(), self->endpoints_[index].host);
                self->connectNext(index + 1);
                return;
            }
            std::vector<asio::ip::tcp::endpoint> addresses;
            for (const auto& r : results) addresses.push_back(r.endpoint());
            self->connectTo(index, std::move(addresses));
        }));
}

void ConnectionI::connectTo(std::size_t index, std::vector<asio::ip::tcp::endpoint> addresses) {
    connect_->index = index;
    connect_->addresses = std::make_shared<std::vector<asio::ip::tcp::endpoint>>(std::move(addresses));
    connectAddress(0);
}

void ConnectionI::connectAddress(std::size_t k) {
    if (k >= connect_->addresses->size()) {
        connect_->addresses = nullptr;
        connectNext(connect_->index + 1);
        return;
    }
    const unsigned attempt = ++connect_->attempt;
    connect_->addressIndex = k;
    connect_->startedAt = Clock::now();
    if (settings_.heartbeatIntervalMs > 0) {
        armWatchdog(connect_->startedAt + std::chrono::milliseconds(settings_.heartbeatIntervalMs));
    }
    std::error_code ignored;
    stream_.socket().close(ignored);
    stream_.socket().async_connect(
        (*connect_->addresses)[k],
        asio::bind_executor(strand_, [self = ConnectionIPtr(this), k, attempt](const std::error_code& ec) {
            // Given up, or started again.
            if (self->finished_ || !self->connect_ || attempt != self->connect_->attempt) return;
            if (ec) {
                if (ec == asio::error::connection_refused) {
                    self->connect_->error =
                        std::make_unique<Zul::ConnectionRefusedException>(__FILE__, __LINE__, ec.value());
                } else {
                    self->connect_->error =
                        std::make_unique<Zul::ConnectFailedException>(__FILE__, __LINE__, ec.value());
                }
                self->connectAddress(k + 1);  // closes the socket first
                return;
            }
            self->connect_->addresses = nullptr;
            self->connected(self->connect_->index);
        }));
}

void ConnectionI::connected(std::size_t index) {
    std::error_code ec;
    stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    stream_.socket().non_blocking(true, ec);
    const Endpoint& ep = endpoints_[index];
    if (!ep.isSecure()) {
        validate();
        return;
    }
    try {
        TlsContext& tls = instance_->tls(ep.toString());
        stream_.secure(tls.client(), tls.checkHostName() ? ep.host : std::string());
    } catch (const Zul::LocalException& ex) {
        finish(&ex, false);
        return;
    }
    stream_.asyncHandshake(
        asio::ssl::stream_base::client,
        asio::bind_executor(strand_, [self = ConnectionIPtr(this), index](const std::error_code& hec) {
            if (self->finished_) return;
            if (hec) {
                Zul::SecurityException ex(__FILE__, __LINE__,
                                          "TLS handshake with " + self->endpoints_[index].address() + " failed: " +
                                              TlsContext::describeFailure(hec, self->stream_.ssl()) +
                                              (TlsContext::isPlainPeer(hec)
                                                   ? "; the server does not speak TLS there: use a tcp:// endpoint"
                                                   : ""));
                self->finish(&ex, false);
                return;
            }
            self->validate();
        }));
}

void ConnectionI::validate() {
    {
        std::lock_guard lock(mutex_);
        state_ = State::Validating;
        fd_ = stream_.directFd();
        ends_ = stream_.ends();
        endsKnown_ = true;
        secure_ = stream_.isSecure();
        if (secure_) peerSubject_ = TlsContext::peerSubject(stream_.ssl());
    }
    instance_->traceNetwork(1, "connected " + toString() + ", waiting for validation");
    armRead();
}

std::string ConnectionI::toString() const {
    std::lock_guard lock(mutex_);
    if (!endsKnown_) return "tcp connecting to " + endpointsToString(endpoints_);
    return ends_.describe(secure_);
}

std::string ConnectionI::type() const {
    std::lock_guard lock(mutex_);
    return secure_ ? "ssl" : "tcp";
}

std::string ConnectionI::remoteAddress() const {
    std::lock_guard lock(mutex_);
    return endsKnown_ ? ends_.remoteAddress() : std::string();
}

std::string ConnectionI::peerSubject() const {
    std::lock_guard lock(mutex_);
    return peerSubject_;
}

bool ConnectionI::isClosed() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Closed;
}

// ------------------------------------------------------------------ reading

void ConnectionI::armRead() {
    if (readArmed_ || finished_) return;
    if (dispatch_) {
        std::lock_guard lock(dispatch_->mutex);
        if (dispatch_->readPaused) return;
    }
    readArmed_ = true;
    stream_.asyncWaitRead(asio::bind_executor(strand_, [self = ConnectionIPtr(this)](const std::error_code& ec) {
        self->onReadable(ec);
    }));
}

void ConnectionI::onReadable(const std::error_code& ec) {
    readArmed_ = false;
    if (finished_) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        const auto ex = lost(ec);
        finish(&ex, false);
        return;
    }
    bool closingIncoming = false;
    {
        std::lock_guard lock(mutex_);
        closingIncoming = incoming_ && state_ == State::Closing;
    }
    // An incoming connection that is closing reads nothing more until it has
    // said goodbye; after that it reads and drops until the peer closes.
    if (closingIncoming && !shutdownDone_) return;

    // Left uninitialised: only the pages that reads reach become resident,
    // so the I/O threads of connections that carry little (heartbeats)
    // hold a page or two each rather than the whole chunk.
    thread_local const std::unique_ptr<Zul::Byte[]> chunk(new Zul::Byte[kReadChunk]);
    Zul::Byte* const buffer = chunk.get();
    for (int round = 0; round < 8; ++round) {
        std::error_code rec;
        const std::size_t n = stream_.readSome(asio::buffer(buffer, kReadChunk), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) break;
        if (rec) {
            if (shutdownDone_ && rec == asio::error::eof) {
                finish(nullptr, false);
            } else {
                failRead(rec);
            }
            return;
        }
        instance_->counters().received(n);
        if (shutdownDone_) continue;  // draining after goodbye
        if (heartbeating_) lastRead_ = Clock::now();
        try {
            // One copy of what was read, shared by the requests decoded
            // from it (a client only needs the replies, copied singly).
            // Requests dispatched on this thread before the next read
            // point into the read buffer itself.
            if (incoming_ && !inlineDispatch_) {
                readChunk_ = std::make_shared<const Zul::ByteSeq>(buffer, buffer + n);
            }
            const Zul::Byte* data = readChunk_ ? readChunk_->data() : buffer;
            readData_ = data;
            readSize_ = n;
            reader_.feed(data, n, [this](const FrameHeader& h, const Zul::Byte* body, std::size_t size) {
                if (!finished_) handleFrame(h, body, size);
            });
            readChunk_ = nullptr;
        } catch (const Zul::LocalException& ex) {
            readChunk_ = nullptr;
            readBatch_.clear();  // nothing of a connection that broke the protocol is dispatched
            finish(&ex, true);
            return;
        }
        // Everything decoded from this read goes to the dispatcher at once.
        if (!readBatch_.empty()) {
            if (inlineDispatch_) {
                dispatchInline(readBatch_);
            } else {
                std::vector<IncomingRequest> requests;
                requests.swap(readBatch_);
                enqueueDispatch(std::move(requests));
            }
        }
        if (finished_) return;
        if (reader_.hasPartial()) {
            readDeadline_ = Clock::now() + std::chrono::milliseconds(settings_.readTimeoutMs);
            armWatchdog(readDeadline_);
        }
        if (n < kReadChunk) break;
    }
    armRead();
}

void ConnectionI::failRead(const std::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
        Zul::SecurityException ex(__FILE__, __LINE__, "TLS failure on " + toString() + ": " + TlsContext::describe(ec));
        finish(&ex, false);
        return;
    }
    bool unvalidated;
    {
        std::lock_guard lock(mutex_);
        unvalidated = !incoming_ && !secure_ && state_ == State::Validating && ec == asio::error::eof;
    }
    if (unvalidated) {
        Zul::ConnectionLostException ex(
            __FILE__, __LINE__, 0,
            "the server at " + remoteAddress() +
                " closed the connection before validating it; if it listens on ssl, use an ssl:// endpoint");
        finish(&ex, false);
        return;
    }
    const auto ex = lost(ec);
    finish(&ex, false);
}

void ConnectionI::handleFrame(const FrameHeader& h, const Zul::Byte* body, std::size_t size) {
    instance_->counters().messageIn();
    State state;
    {
        std::lock_guard lock(mutex_);
        state = state_;
    }
    if (!incoming_) {
        if (state == State::Validating) {
            if (h.type != MessageType::ValidateConnection) {
                throw Zul::ConnectionNotValidatedException(
                    __FILE__, __LINE__, "the server sent a message before validating the connection");
            }
            bool write = false;
            {
                std::lock_guard lock(mutex_);
                // Closed while connecting: what was queued, the goodbye
                // last, goes now.
                state_ = closeWhenValidated_ ? State::Closing : State::Active;
                if (!pending_.empty() && !writing_) {
                    writing_ = true;
                    write = true;
                }
            }
            connect_.reset();  // made: no connect deadline any more
            instance_->traceNetwork(1, "validated " + toString());
            startHeartbeats();
            if (write) startWrite();
            return;
        }
        switch (h.type) {
            case MessageType::Reply:
                handleReply(body, size);
                return;
            case MessageType::CloseConnection: {
                instance_->traceNetwork(1, "peer closed " + toString());
                Zul::CloseConnectionException ex(__FILE__, __LINE__, "the server closed the connection");
                {
                    std::lock_guard lock(mutex_);
                    gracefulFailure_ = true;
                }
                finish(&ex, false);
                return;
            }
            case MessageType::ValidateConnection:
                return;  // a repeated validation is harmless
            case MessageType::Heartbeat:
                return;  // reading it was the point
            default:
                throw Zul::ProtocolException(__FILE__, __LINE__,
                                             "a client connection received a request; this runtime does not "
                                             "accept requests on outgoing connections");
        }
    }
    if (h.type == MessageType::Heartbeat) {
        // Answered here, ahead of requests waiting for dispatch: the client
        // only learns that this side is alive.
        std::unique_lock lock(mutex_);
        if (state_ == State::Active) queueLocked(lock, headerOnlyFrame(MessageType::Heartbeat), false);
        return;
    }
    // A frame that spans reads was put together by the reader: give it a
    // chunk of its own.
    SharedBytes chunk = readChunk_;
    if (inlineDispatch_ && body >= readData_ && body + size <= readData_ + readSize_) {
        // Dispatched before the read buffer is used again: no copy.
    } else if (!chunk || body < chunk->data() || body + size > chunk->data() + chunk->size()) {
        chunk = std::make_shared<const Zul::ByteSeq>(body, body + size);
        body = chunk->data();
    }
    switch (h.type) {
        case MessageType::Request: {
            RequestHeader req = decodeRequest(body, size);
            readBatch_.push_back(IncomingRequest::fromHeader(req, chunk));
            return;
        }
        case MessageType::BatchRequest: {
            if (size >= 4) {
                std::int32_t count;
                std::memcpy(&count, body, 4);
                // Bounded by what the frame can hold (decodeBatch checks it again).
                if (count > 0) readBatch_.reserve(readBatch_.size() + std::min<std::size_t>(static_cast<std::size_t>(count), size / 10));
            }
            decodeBatch(body, size, [&](RequestHeader& req) {
                req.requestId = 0;
                readBatch_.push_back(IncomingRequest::fromHeader(req, chunk));
            });
            return;
        }
        case MessageType::CloseConnection:
            instance_->traceNetwork(1, "peer closed " + toString());
            finish(nullptr, false);
            return;
        default:
            throw Zul::ProtocolException(__FILE__, __LINE__,
                                         "unexpected message type " + std::to_string(static_cast<int>(h.type)) +
                                             " from a client");
    }
}

void ConnectionI::handleReply(const Zul::Byte* body, std::size_t size) {
    const ReplyHeader r = decodeReply(body, size);  // raises when malformed
    ReplyWaiterPtr waiter;
    {
        std::lock_guard lock(mutex_);
        auto p = waiters_.find(r.requestId);
        if (p == waiters_.end()) return;  // the caller gave up waiting
        waiter = std::move(p->second);
        waiters_.erase(p);
    }
    waiter->complete(Zul::ByteSeq(body, body + size));
}

// ------------------------------------------------------------------ writing

void ConnectionI::queueLocked(std::unique_lock<std::mutex>&, Zul::ByteSeq&& frame, bool oneway,
                              std::int32_t requests) {
    const std::size_t size = frame.size();
    // The first request of a burst starts in a kept buffer when there is
    // one, so that what follows it is appended without regrowing.
    if (pending_.empty() && pending_.capacity() < size) takeSpare(pending_, size);
    if (pending_.empty() && pending_.capacity() < size) {
        pending_ = std::move(frame);
    } else {
        pending_.insert(pending_.end(), frame.begin(), frame.end());
    }
    queuedLocked(size, oneway, requests);
}

Zul::Byte* ConnectionI::growPendingLocked(std::size_t size) {
    if (pending_.empty() && pending_.capacity() < size) takeSpare(pending_, size);
    const std::size_t at = pending_.size();
    pending_.resize(at + size);
    return pending_.data() + at;
}

void ConnectionI::queuedLocked(std::size_t size, bool oneway, std::int32_t requests) {
    if (oneway) onewaysSent_ = true;
    instance_->counters().messageOut();
    queuedTotal_ += size;
    if (oneway) unwrittenOneways_.emplace_back(queuedTotal_, requests);
    bufferedBytes_ += size;
    if (corked_ && !oneway) releaseCorkLocked();
    if (!writing_ && (state_ == State::Active || state_ == State::Closing)) {
        writing_ = true;
        if (oneway && state_ == State::Active && WriteCork::active()) {
            // Written once, with whatever else this thread queues here,
            // when the cork ends.
            corked_ = true;
            WriteCork::hold(this);
            return;
        }
        post(&ConnectionI::startWrite);
    }
}

void ConnectionI::releaseCorkLocked() {
    if (!corked_) return;
    corked_ = false;
    post(&ConnectionI::startWrite);  // writing_ stays true
}

void ConnectionI::uncork() {
    std::vector<SpaceCallback> spaceWaiters;
    {
        std::unique_lock lock(mutex_);
        if (!corked_) return;  // released meanwhile, or closed
        corked_ = false;
        if (state_ != State::Active || fd_ < 0 || pending_.empty()) {
            if (!pending_.empty() && (state_ == State::Active || state_ == State::Closing)) {
                post(&ConnectionI::startWrite);  // writing_ stays true
            } else {
                writing_ = false;
            }
            return;
        }
        // This thread is the writer (writing_ was set when the cork took
        // the connection); others queue behind it meanwhile. finish()
        // leaves the descriptor open until this write is over.
        Zul::ByteSeq frame;
        frame.swap(pending_);
        handedTotal_ = queuedTotal_;
        const std::size_t sent = sendOnCallerLocked(lock, frame);
        if (state_ != State::Closed) {
            bufferedBytes_ -= sent;
            keepUnsentLocked(frame, sent);
            spaceWaiters = takeSpaceWaitersLocked();
        }
        recycleBuffer(frame);
        endCallerWriteLocked();
    }
    spaceCond_.notify_all();
    runSpaceWaiters(spaceWaiters);
}

void ConnectionI::noteWrittenLocked(std::size_t n) {
    writtenTotal_ += n;
    while (!unwrittenOneways_.empty() && unwrittenOneways_.front().first <= writtenTotal_) {
        unwrittenOneways_.pop_front();
    }
    // What a burst made the ring grow to goes once it is written.
    if (unwrittenOneways_.empty() && unwrittenOneways_.capacity() > kKeepOnewaySlots) unwrittenOneways_.release();
}

void ConnectionI::releaseIdleBuffersLocked() {
    if (writing_ || directWriting_ || !pending_.empty() || !unwrittenOneways_.empty()) return;
    unwrittenOneways_.release();
    Zul::ByteSeq().swap(pending_);
    Zul::ByteSeq().swap(inflight_);
    inflightPos_ = 0;
    if (batchCount_ == 0) Zul::ByteSeq().swap(batch_);
}

void ConnectionI::startWrite() {
    if (finished_) return;
    if (inflightPos_ >= inflight_.size()) {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            writing_ = false;
            return;
        }
        inflight_.clear();
        inflight_.swap(pending_);
        inflightPos_ = 0;
        handedTotal_ = queuedTotal_;
    }
    writeDeadline_ = Clock::now() + std::chrono::milliseconds(settings_.writeTimeoutMs);
    armWatchdog(writeDeadline_);
    stream_.asyncWriteSome(
        asio::buffer(inflight_.data() + inflightPos_, inflight_.size() - inflightPos_),
        asio::bind_executor(strand_, [self = ConnectionIPtr(this)](const std::error_code& ec, std::size_t n) {
            self->onWritten(ec, n);
        }));
}

void ConnectionI::onWritten(const std::error_code& ec, std::size_t n) {
    if (finished_) return;
    if (ec) {
        const auto ex = lost(ec);
        finish(&ex, false);
        return;
    }
    inflightPos_ += n;
    instance_->counters().sent(n);
    bool more = true;
    bool sayGoodbyeDone = false;
    std::vector<SpaceCallback> spaceWaiters;
    {
        std::lock_guard lock(mutex_);
        bufferedBytes_ -= n;
        noteWrittenLocked(n);
        spaceWaiters = takeSpaceWaitersLocked();
        if (inflightPos_ >= inflight_.size()) {
            inflightPos_ = 0;
            if (pending_.empty()) {
                // Keep no buffer while idle: both go to this thread's spare.
                recycleBuffer(inflight_);
                recycleBuffer(pending_);
                writing_ = false;
                more = false;
                sayGoodbyeDone = goodbyeQueued_;
            } else {
                // A burst goes on: the written buffer, with its capacity,
                // takes the requests queued while the next one is written.
                inflight_.clear();
                inflight_.swap(pending_);
                handedTotal_ = queuedTotal_;
            }
        }
    }
    spaceCond_.notify_all();
    runSpaceWaiters(spaceWaiters);
    if (more) {
        startWrite();
        return;
    }
    if (sayGoodbyeDone && !shutdownDone_) {
        // Everything, the goodbye included, is written: stop sending and
        // wait (bounded) for the peer to close its side.
        shutdownDone_ = true;
        stream_.shutdownSend();
        closeDeadline_ = Clock::now() + std::chrono::milliseconds(settings_.closeTimeoutMs);
        armWatchdog(closeDeadline_);
        armRead();
    }
}

void ConnectionI::raiseFailureLocked() const {
    // Oneway or batched requests handed to this connection may have been
    // lost with it: the caller must learn it, not retry it away.
    if (onewaysSent_ && !dynamic_cast<const Zul::CommunicatorDestroyedException*>(failure_.get())) {
        throw NonRepeatable(*failure_);
    }
    failure_->raise();
}

bool ConnectionI::fullLocked(std::size_t adding) const {
    return bufferedBytes_ > 0 && bufferedBytes_ + adding > settings_.outgoingBufferMax;
}

std::vector<ConnectionI::SpaceCallback> ConnectionI::takeSpaceWaitersLocked() {
    std::vector<SpaceCallback> result;
    if (!spaceWaiters_.empty() && (failure_ || bufferedBytes_ <= settings_.outgoingBufferMax / 2)) {
        result.swap(spaceWaiters_);
    }
    return result;
}

void ConnectionI::runSpaceWaiters(std::vector<SpaceCallback>& waiters) {
    for (auto& w : waiters) {
        try {
            w();
        } catch (...) {
            // A callback's failure is its owner's business.
        }
    }
    waiters.clear();
}

bool ConnectionI::trySendRequest(Zul::ByteSeq&& frame, const ReplyWaiterPtr& waiter, SpaceCallback onSpace) {
    {
        std::unique_lock lock(mutex_);
        if (failure_) raiseFailureLocked();
        if (fullLocked(frame.size())) {
            if (onSpace) spaceWaiters_.push_back(std::move(onSpace));
            return false;
        }
    }
    // Nothing can be waited for below: the buffer had room a moment ago,
    // and sendRequest only waits while it is full.
    sendRequest(std::move(frame), waiter, false);
    return true;
}

bool ConnectionI::tryAddBatchRequest(const Zul::Byte* body, std::size_t size, SpaceCallback onSpace) {
    std::unique_lock lock(mutex_);
    if (failure_) raiseFailureLocked();
    const std::size_t bound = std::min(settings_.batchAutoFlushSize, settings_.messageSizeMax);
    if (batchCount_ > 0 && batch_.size() + size > bound) {
        if (!flushBatchLocked(lock, false)) {
            if (onSpace) spaceWaiters_.push_back(std::move(onSpace));
            return false;
        }
    }
    lock.unlock();
    addBatchRequest(body, size);
    return true;
}

bool ConnectionI::trySendParts(const RequestParts& parts, bool batch, const SpaceCallback& onSpace) {
    const std::size_t frameSize = parts.frameSize();  // a batched request counts the same
    if (frameSize > settings_.messageSizeMax) {
        throw Zul::MemoryLimitException(__FILE__, __LINE__,
                                        "request of " + std::to_string(frameSize) +
                                            " bytes exceeds Zul.MessageSizeMax (" +
                                            std::to_string(settings_.messageSizeMax) + " bytes); nothing was sent");
    }
    std::unique_lock lock(mutex_);
    if (failure_) raiseFailureLocked();
    if (batch) {
        const std::size_t size = parts.bodySize();
        const std::size_t bound = std::min(settings_.batchAutoFlushSize, settings_.messageSizeMax);
        if (batchCount_ > 0 && batch_.size() + size > bound && !flushBatchLocked(lock, false)) {
            if (onSpace) spaceWaiters_.push_back(onSpace);
            return false;
        }
        if (batch_.empty()) {
            writeHeader(batch_, MessageType::BatchRequest);
            putInt32(batch_, 0);
        }
        const std::size_t at = batch_.size();
        batch_.resize(at + size);
        parts.writeBody(batch_.data() + at);
        ++batchCount_;
        onewaysSent_ = true;
        return true;
    }
    if (fullLocked(frameSize)) {
        if (onSpace) spaceWaiters_.push_back(onSpace);
        return false;
    }
    parts.writeFrame(growPendingLocked(frameSize));
    queuedLocked(frameSize, true, 1);
    return true;
}

void ConnectionI::sendRequest(Zul::ByteSeq&& frame, const ReplyWaiterPtr& waiter) {
    sendRequest(std::move(frame), waiter, true);
}

void ConnectionI::sendRequest(Zul::ByteSeq&& frame, const ReplyWaiterPtr& waiter, bool mayWait) {
    std::unique_lock lock(mutex_);
    if (failure_) raiseFailureLocked();
    while (fullLocked(frame.size())) {
        if (settings_.failWhenFull || !mayWait) {
            throw Zul::SocketException(__FILE__, __LINE__, ENOBUFS);
        }
        releaseCorkLocked();
        spaceCond_.wait(lock);
        if (failure_) raiseFailureLocked();
    }
    if (waiter) {
        const std::int32_t id = nextRequestId_;
        nextRequestId_ = nextRequestId_ == 0x7fffffff ? 1 : nextRequestId_ + 1;
        patchInt32(frame, kHeaderSize, id);
        waiter->requestId = id;
        waiter->streamOffset = queuedTotal_;
        waiter->frameSize = frame.size();
        waiters_[id] = waiter;
        // The caller waits anyway: writing now saves a hand-over to the
        // reactor, which matters for round-trip latency.
        if (writeDirectLocked(lock, frame, false)) return;
    } else if (!WriteCork::active()) {
        // A oneway request on an idle connection leaves on the caller's
        // thread, which saves the hand-over to the reactor; the socket never
        // blocks it (what does not fit is queued for the reactor), and what
        // others queue meanwhile follows it. Requests that come in a quick
        // succession go through the reactor instead, which coalesces them
        // into one system call while it is busy writing.
        const Clock::time_point now = Clock::now();
        const bool burst = now - lastOneway_ < kOnewayBurstGap;
        lastOneway_ = now;
        if (!burst && writeDirectLocked(lock, frame, true)) return;
    }
    queueLocked(lock, std::move(frame), waiter == nullptr);
}

bool ConnectionI::writeDirectLocked(std::unique_lock<std::mutex>& lock, Zul::ByteSeq& frame, bool oneway) {
    if (writing_ || state_ != State::Active || fd_ < 0 || !pending_.empty()) return false;
    // This thread is the writer now: others queue behind it meanwhile and
    // leave together in the reactor's next write. finish() leaves the
    // descriptor open until this write is over.
    writing_ = true;
    const std::size_t size = frame.size();
    queuedTotal_ += size;
    handedTotal_ = queuedTotal_;
    if (oneway) {
        // Counted before the lock is let go, ahead of what others queue
        // behind this write.
        onewaysSent_ = true;
        unwrittenOneways_.emplace_back(queuedTotal_, 1);
    }
    const std::size_t sent = sendOnCallerLocked(lock, frame);
    instance_->counters().messageOut();
    if (state_ != State::Closed) {
        bufferedBytes_ += size - sent;
        keepUnsentLocked(frame, sent);
    }
    endCallerWriteLocked();
    return true;
}

std::size_t ConnectionI::sendOnCallerLocked(std::unique_lock<std::mutex>& lock, const Zul::ByteSeq& frame) {
    directWriting_ = true;
    const int fd = fd_;
    lock.unlock();
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    lock.lock();
    directWriting_ = false;
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;  // the reactor reports any error
    noteWrittenLocked(sent);
    instance_->counters().sent(sent);
    return sent;
}

void ConnectionI::keepUnsentLocked(const Zul::ByteSeq& frame, std::size_t sent) {
    if (sent < frame.size()) {
        pending_.insert(pending_.begin(), frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
    }
}

void ConnectionI::endCallerWriteLocked() {
    if (closeDeferred_) {
        writing_ = false;
        post(&ConnectionI::closeSocket);
    } else if (!pending_.empty() && state_ != State::Closed) {
        post(&ConnectionI::startWrite);  // writing_ stays true
    } else {
        writing_ = false;
    }
}

void ConnectionI::closeSocket() {
    std::error_code ignored;
    stream_.socket().close(ignored);
}

void ConnectionI::abandonRequest(std::int32_t requestId) {
    bool freed = false;
    {
        std::lock_guard lock(mutex_);
        auto p = waiters_.find(requestId);
        if (p == waiters_.end()) return;
        const ReplyWaiterPtr waiter = std::move(p->second);
        waiters_.erase(p);
        freed = dropUnsentLocked(*waiter);
    }
    if (freed) spaceCond_.notify_all();
}

bool ConnectionI::dropUnsentLocked(const ReplyWaiter& waiter) {
    // pending_ holds the stream from pendingStart on, contiguous; what
    // starts below handedTotal_ is (partly) with the socket already.
    const std::uint64_t pendingStart = queuedTotal_ - pending_.size();
    const std::uint64_t at = waiter.streamOffset;
    const std::size_t size = waiter.frameSize;
    if (at < handedTotal_ || at < pendingStart || at + size > queuedTotal_) return false;
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(at - pendingStart);
    pending_.erase(first, first + static_cast<std::ptrdiff_t>(size));
    queuedTotal_ -= size;
    bufferedBytes_ -= size;
    for (auto& [id, other] : waiters_) {
        if (other->streamOffset > at) other->streamOffset -= size;
    }
    return true;
}

void ConnectionI::addBatchRequest(const Zul::Byte* body, std::size_t size) {
    if (size + kHeaderSize + 4 > settings_.messageSizeMax) {
        throw Zul::MemoryLimitException(__FILE__, __LINE__,
                                        "batched request of " + std::to_string(size) +
                                            " bytes exceeds Zul.MessageSizeMax (" +
                                            std::to_string(settings_.messageSizeMax) + " bytes)");
    }
    std::unique_lock lock(mutex_);
    if (failure_) raiseFailureLocked();
    const std::size_t bound = std::min(settings_.batchAutoFlushSize, settings_.messageSizeMax);
    if (batchCount_ > 0 && batch_.size() + size > bound) flushBatchLocked(lock);
    if (batch_.empty()) {
        writeHeader(batch_, MessageType::BatchRequest);
        putInt32(batch_, 0);
    }
    batch_.insert(batch_.end(), body, body + size);
    ++batchCount_;
    onewaysSent_ = true;
}

Zul::ByteSeq ConnectionI::takeBatchFrameLocked(std::int32_t& requests) {
    Zul::ByteSeq frame;
    frame.swap(batch_);
    patchInt32(frame, kHeaderSize, batchCount_);
    patchSize(frame, 0, frame.size());
    requests = batchCount_;
    batchCount_ = 0;
    return frame;
}

bool ConnectionI::flushBatchLocked(std::unique_lock<std::mutex>& lock, bool wait) {
    if (batchCount_ == 0) return true;
    if (!wait && fullLocked(batch_.size())) return false;
    std::int32_t requests = 0;
    Zul::ByteSeq frame = takeBatchFrameLocked(requests);
    while (bufferedBytes_ > 0 && bufferedBytes_ + frame.size() > settings_.outgoingBufferMax) {
        if (settings_.failWhenFull) {
            throw Zul::SocketException(__FILE__, __LINE__, ENOBUFS);  // the batch is lost
        }
        releaseCorkLocked();
        spaceCond_.wait(lock);
        if (failure_) raiseFailureLocked();
    }
    queueLocked(lock, std::move(frame), true, requests);
    return true;
}

void ConnectionI::flushBatch(bool raise) {
    std::unique_lock lock(mutex_);
    if (batchCount_ == 0) return;
    if (failure_) {
        batch_.clear();
        batchCount_ = 0;
        if (raise) raiseFailureLocked();
        return;
    }
    try {
        flushBatchLocked(lock, raise);
    } catch (const Zul::LocalException& ex) {
        if (raise) throw;
        if (lock.owns_lock()) lock.unlock();
        abort(ex);
    } catch (const NonRepeatable& nr) {
        if (raise) throw;
    }
}

// ---------------------------------------------------------------- dispatch

void ConnectionI::enqueueDispatch(std::vector<IncomingRequest>&& requests) {
    bool post = false;
    {
        std::lock_guard lock(dispatch_->mutex);
        if (dispatch_->queue.empty() && !settings_.concurrentTwoway) {
            // The usual case: the dispatcher has caught up; take the batch whole.
            for (const auto& r : requests) dispatch_->bytes += r.footprint();
            dispatch_->queue.swap(requests);
            requests.clear();
        }
        for (auto& r : requests) {
            if (settings_.concurrentTwoway && r.requestId != 0) {
                auto shared = std::make_shared<IncomingRequest>(std::move(r));
                instance_->dispatchPool().post([self = ConnectionIPtr(this), shared] { self->dispatchOne(*shared); });
                continue;
            }
            dispatch_->bytes += r.footprint();
            dispatch_->queue.push_back(std::move(r));
        }
        if (!dispatch_->dispatching && !dispatch_->queue.empty()) {
            dispatch_->dispatching = true;
            post = true;
        }
        if (dispatch_->bytes > settings_.dispatchQueueMax) dispatch_->readPaused = true;
    }
    if (post) instance_->dispatchPool().post([self = ConnectionIPtr(this)] { self->drainDispatch(); });
}

void ConnectionI::dispatchInline(std::vector<IncomingRequest>& requests) {
    {
        WriteCork cork;
        ObjectAdapterI::ServantCache cache;
        for (auto& r : requests) dispatchOne(r, &cache);
    }
    // The vector keeps its capacity for the next read.
    requests.clear();
    bool closing;
    {
        std::lock_guard lock(mutex_);
        closing = state_ == State::Closing;
    }
    if (closing) post(&ConnectionI::maybeSayGoodbye);
}

void ConnectionI::drainDispatch() {
    bool resume = false;
    std::vector<IncomingRequest> items;
    std::size_t done = 0;  // footprint of what was dispatched since the last lock
    while (true) {
        {
            std::lock_guard lock(dispatch_->mutex);
            dispatch_->bytes -= done;
            if (dispatch_->readPaused && dispatch_->bytes < settings_.dispatchQueueMax / 2) {
                dispatch_->readPaused = false;
                resume = true;
            }
            items.clear();
            if (dispatch_->queue.empty()) {
                dispatch_->dispatching = false;
                break;
            }
            items.swap(dispatch_->queue);
        }
        done = 0;
        ObjectAdapterI::ServantCache cache;
        WriteCork cork;
        for (auto& r : items) {
            done += r.footprint();
            dispatchOne(r, &cache);
        }
    }
    if (resume) post(&ConnectionI::armRead);
    bool closing;
    {
        std::lock_guard lock(mutex_);
        closing = state_ == State::Closing;
    }
    if (closing) post(&ConnectionI::maybeSayGoodbye);
}

void ConnectionI::dispatchOne(IncomingRequest& request, ObjectAdapterI::ServantCache* cache) {
    const std::int32_t id = request.requestId;
    DispatchResult result = dispatchRequest(*adapter_, Zul::ConnectionPtr(this), request, cache);
    if (id == 0 || result.deferred) return;
    sendResult(id, result);
}

void ConnectionI::sendResult(std::int32_t id, const DispatchResult& result) {
    Zul::ByteSeq reply = makeReplyFrame(id, result);
    if (reply.size() > settings_.messageSizeMax) {
        // Sent as it is, the peer would drop the connection; tell the caller
        // what happened instead.
        DispatchResult tooLarge;
        tooLarge.status = Zul::DispatchStatus::UnknownLocalException;
        tooLarge.text = "Zul::MemoryLimitException: the reply of " + std::to_string(reply.size()) +
                        " bytes exceeds the server's Zul.MessageSizeMax (" + std::to_string(settings_.messageSizeMax) +
                        " bytes)";
        reply = makeReplyFrame(id, tooLarge);
    }
    sendReply(std::move(reply));
}

void ConnectionI::sendReply(Zul::ByteSeq&& frame) {
    std::unique_lock lock(mutex_);
    if (state_ == State::Closed || goodbyeQueued_) return;
    if (writeDirectLocked(lock, frame, false)) return;
    queueLocked(lock, std::move(frame), false);
}

// ------------------------------------------------------------------ closing

void ConnectionI::maybeSayGoodbye() {
    if (finished_) return;
    if (dispatch_) {
        std::lock_guard lock(dispatch_->mutex);
        if (dispatch_->dispatching || !dispatch_->queue.empty()) return;  // drainDispatch calls again
    }
    std::unique_lock lock(mutex_);
    if (goodbyeQueued_ || state_ != State::Closing) return;
    goodbyeQueued_ = true;
    queueLocked(lock, headerOnlyFrame(MessageType::CloseConnection), false);
}

void ConnectionI::closeGracefully(const Zul::LocalException& reason) {
    std::vector<ReplyWaiterPtr> waiters;
    std::vector<SpaceCallback> spaceWaiters;
    std::uint64_t handed;
    {
        std::unique_lock lock(mutex_);
        if (state_ == State::Closing || state_ == State::Closed || closeWhenValidated_) return;
        if (state_ != State::Active) {
            // Still connecting: the requests queued meanwhile are sent once
            // the server validates the connection, within the closing
            // deadline of whoever closes (the communicator's destroy waits
            // Zul.Connection.CloseTimeout).
            if (incoming_ || (unwrittenOneways_.empty() && batchCount_ == 0)) {
                lock.unlock();
                abort(reason);
                return;
            }
            closeWhenValidated_ = true;
        } else {
            state_ = State::Closing;
        }
        if (!failure_) failure_ = reason.cloneLocal();
        gracefulFailure_ = true;
        for (auto& [id, w] : waiters_) waiters.push_back(w);
        waiters_.clear();
        // Closed while connecting, every queued request still goes: a
        // waiting twoway request may reach its target.
        handed = closeWhenValidated_ ? queuedTotal_ : handedTotal_;
        if (batchCount_ > 0 && !incoming_) {
            // Batched requests that nobody flushed go ahead of the goodbye,
            // whatever the outgoing buffer holds: the closing deadline
            // bounds their writing as it bounds the rest.
            std::int32_t requests = 0;
            Zul::ByteSeq frame = takeBatchFrameLocked(requests);
            queueLocked(lock, std::move(frame), true, requests);
        }
        batch_.clear();
        batchCount_ = 0;
        if (!incoming_) {
            goodbyeQueued_ = true;
            queueLocked(lock, headerOnlyFrame(MessageType::CloseConnection), false);
        }
        spaceWaiters = takeSpaceWaitersLocked();
    }
    spaceCond_.notify_all();
    runSpaceWaiters(spaceWaiters);
    for (auto& w : waiters) w->fail(reason, w->streamOffset < handed);
    asio::post(strand_, [self = ConnectionIPtr(this)] {
        self->closeDeadline_ = Clock::now() + std::chrono::milliseconds(self->settings_.closeTimeoutMs +
                                                                        self->settings_.writeTimeoutMs);
        self->armWatchdog(self->closeDeadline_);
        if (self->incoming_) self->maybeSayGoodbye();
    });
}

void ConnectionI::abort(const Zul::LocalException& reason) {
    auto shared = std::shared_ptr<Zul::LocalException>(reason.cloneLocal());
    asio::post(strand_, [self = ConnectionIPtr(this), shared] { self->finish(shared.get(), false); });
}

void ConnectionI::armWatchdog(Clock::time_point deadline) {
    if (finished_) return;
    if (watchdogArmed_ && watchdogAt_ <= deadline) return;
    const bool wasArmed = watchdogArmed_;
    watchdogArmed_ = true;
    watchdogAt_ = deadline;
    watchdogs_.schedule(this, deadline, wasArmed);
}

void ConnectionI::disarmWatchdog() {
    if (!watchdogArmed_) return;
    watchdogArmed_ = false;
    watchdogs_.disarmed();
}

void ConnectionI::watchdogDue(ConnectionIPtr self, Clock::time_point at) {
    asio::post(strand_, [self = std::move(self), at] {
        if (self->finished_ || !self->watchdogArmed_ || self->watchdogAt_ != at) return;
        self->onWatchdog();
    });
}

void ConnectionI::onWatchdog() {
    disarmWatchdog();
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    State state;
    {
        std::lock_guard lock(mutex_);
        state = state_;
    }
    if ((state == State::Connecting || state == State::Validating) && connect_) {
        if (now >= connect_->deadline) {
            Zul::ConnectTimeoutException ex(__FILE__, __LINE__);
            const bool ownTimeout = !endpoints_.empty() && endpoints_.front().timeoutMs >= 0;
            ex.setContext("connecting to " + endpointsToString(endpoints_) + ": no connection within " +
                          std::to_string(ownTimeout ? endpoints_.front().timeoutMs : settings_.connectTimeoutMs) +
                          " ms (" + (ownTimeout ? "the endpoint's timeout" : "Zul.Connection.ConnectTimeout") + ")");
            finish(&ex, false);
            return;
        }
        next = std::min(next, connect_->deadline);
    }
    if (state == State::Connecting && connect_ && connect_->addresses && settings_.heartbeatIntervalMs > 0) {
        // A connect unanswered for a heartbeat interval starts again with
        // a fresh SYN instead of waiting out the kernel's growing backoff:
        // once the network is back, the connection is made within an
        // interval.
        const auto again = connect_->startedAt + std::chrono::milliseconds(settings_.heartbeatIntervalMs);
        if (now >= again) {
            connectAddress(connect_->addressIndex);
            return;  // connectAddress armed the watchdog
        }
        next = std::min(next, again);
    }
    if (inflightPos_ < inflight_.size()) {
        if (now >= writeDeadline_) {
            Zul::ConnectionTimeoutException ex(__FILE__, __LINE__);
            instance_->rateLimitedWarning("write", "closing " + toString() + ": no write progress within " +
                                                       std::to_string(settings_.writeTimeoutMs) +
                                                       " ms (Zul.Connection.WriteTimeout)");
            finish(&ex, false);
            return;
        }
        next = std::min(next, writeDeadline_);
    }
    if (reader_.hasPartial()) {
        if (now >= readDeadline_) {
            Zul::ConnectionTimeoutException ex(__FILE__, __LINE__);
            instance_->rateLimitedWarning("read", "closing " + toString() + ": a partial frame made no progress within " +
                                                      std::to_string(settings_.readTimeoutMs) +
                                                      " ms (Zul.Connection.ReadTimeout)");
            finish(&ex, false);
            return;
        }
        next = std::min(next, readDeadline_);
    }
    if (closeDeadline_ != Clock::time_point{}) {
        if (now >= closeDeadline_) {
            finish(nullptr, false);
            return;
        }
        next = std::min(next, closeDeadline_);
    }
    if (heartbeating_ && state == State::Active && !checkHeartbeat(now, next)) return;
    if (next != Clock::time_point::max()) armWatchdog(next);
}

void ConnectionI::watchClientLiveness() {
    // A client that closes or dies is seen as the end of the stream; one
    // whose host vanished, or that a partition cut off, sends nothing more,
    // and an accepted connection would otherwise wait for it forever. The
    // system's keepalive probes it after KeepAlive seconds of silence, three
    // times a third of that apart, and fails the socket when none is
    // answered: the read sees the error and the connection closes like any
    // other lost one. It costs nothing while the client sends, and unlike a
    // heartbeat of the protocol needs nothing of the client.
    const int idle = settings_.keepAliveSeconds;
    if (idle <= 0) return;
    const int fd = stream_.socket().native_handle();
    const int on = 1;
    const int interval = std::max(1, idle / 3);
    const int probes = 3;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        instance_->rateLimitedWarning("keepalive", "cannot watch " + toString() +
                                                       " for a vanished client (Zul.Connection.KeepAlive): " +
                                                       std::strerror(errno));
    }
}

void ConnectionI::startHeartbeats() {
    if (incoming_ || settings_.heartbeatIntervalMs <= 0) return;
    heartbeating_ = true;
    lastRead_ = lastBeat_ = Clock::now();
    armWatchdog(lastRead_ + std::chrono::milliseconds(settings_.heartbeatIntervalMs));
}

bool ConnectionI::checkHeartbeat(Clock::time_point now, Clock::time_point& next) {
    const std::chrono::milliseconds interval(settings_.heartbeatIntervalMs);
    const auto silence = interval * settings_.heartbeatMissed;
    // A check that runs an interval or more after it was due means this
    // process did not run meanwhile (it was stopped, or starved of CPU):
    // what the peer sent may be waiting unread, so its silence is counted
    // afresh from now instead of being held against it.
    if (now - watchdogAt_ > interval) lastRead_ = std::max(lastRead_, now);
    // A peer that takes what is sent to it is slow, not gone: a server busy
    // reading a flood answers a heartbeat only after the data queued before
    // it. So bytes of a long send queue acknowledged since the last check
    // (the queue then, plus what was written since, minus the queue now)
    // count as a sign of life. Nothing is acknowledged across a partition,
    // nor by a stopped peer whose window is closed. A short queue says
    // nothing: the peer's kernel acknowledges small writes even when its
    // process has stopped.
    // Written counts every path to the socket (the reactor's writes and
    // the callers' direct ones); read before the queue, so that a write in
    // between is never taken for an acknowledgement.
    std::uint64_t written;
    {
        std::lock_guard lock(mutex_);
        written = writtenTotal_;
    }
    int sendQueue = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &sendQueue) == 0 && sendQueue >= 0) {
        const auto queued = static_cast<std::int64_t>(sendQueue);
        const auto acknowledged = static_cast<std::int64_t>(lastSendQueue_) +
                                  static_cast<std::int64_t>(written - writtenAtCheck_) - queued;
        if (lastSendQueue_ >= kBusyPeerQueue && acknowledged > 0) lastRead_ = std::max(lastRead_, now);
        lastSendQueue_ = static_cast<std::size_t>(queued);
        writtenAtCheck_ = written;
    }
    {
        // Checked once an interval: a connection with nothing to write
        // holds no write buffers until it writes again.
        std::lock_guard lock(mutex_);
        releaseIdleBuffersLocked();
    }
    const Clock::time_point deadAt = lastRead_ + silence;
    if (now >= deadAt) {
        Zul::ConnectionTimeoutException ex(__FILE__, __LINE__);
        instance_->rateLimitedWarning(
            "heartbeat", "closing " + toString() + ": the peer sent nothing, not even an answer to a heartbeat, for " +
                             std::to_string(silence.count()) +
                             " ms (Zul.Connection.HeartbeatInterval x Zul.Connection.HeartbeatMissed)");
        finish(&ex, false);
        return false;
    }
    Clock::time_point beatAt = std::max(lastRead_, lastBeat_) + interval;
    if (now >= beatAt) {
        {
            std::unique_lock lock(mutex_);
            if (state_ == State::Active) queueLocked(lock, headerOnlyFrame(MessageType::Heartbeat), false);
        }
        lastBeat_ = now;
        beatAt = now + interval;
    }
    next = std::min({next, beatAt, deadAt});
    return true;
}

void ConnectionI::reportUnsent(const Zul::LocalException* ex, std::int32_t unflushedBatch) {
    std::int64_t requests = unflushedBatch;
    std::uint64_t bytes = 0;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < unwrittenOneways_.size(); ++i) requests += unwrittenOneways_[i].second;
        if (!unwrittenOneways_.empty()) bytes = unwrittenOneways_.back().first - writtenTotal_;
        unwrittenOneways_.clear();
        unwrittenOneways_.release();
    }
    if (requests == 0) return;
    instance_->counters().onewaysUnsent(requests);
    std::string why = ex ? ex->message() : std::string("the connection was closed");
    if (dynamic_cast<const Zul::CommunicatorDestroyedException*>(ex)) {
        why = "the communicator was destroyed before they could be sent within "
              "Zul.Connection.CloseTimeout (" +
              std::to_string(settings_.closeTimeoutMs) + " ms)";
    }
    instance_->rateLimitedWarning("unsent", std::to_string(requests) + " oneway or batched request" +
                                                (requests == 1 ? "" : "s") + " (" + std::to_string(bytes) +
                                                " bytes) to " + endpointsToString(endpoints_) +
                                                " not sent: " + why);
}

void ConnectionI::finish(const Zul::LocalException* ex, bool warn) {
    if (finished_) return;
    finished_ = true;
    instance_->counters().connectionClosed();
    std::vector<ReplyWaiterPtr> waiters;
    std::vector<SpaceCallback> spaceWaiters;
    std::unique_ptr<Zul::LocalException> failure;
    std::uint64_t handed;
    std::int32_t unflushedBatch;
    bool closeNow;
    {
        std::lock_guard lock(mutex_);
        const bool establishing = state_ == State::Connecting || state_ == State::Validating;
        state_ = State::Closed;
        fd_ = -1;  // no direct write may start once the socket is about to close
        closeNow = !directWriting_;
        closeDeferred_ = directWriting_;
        if (!failure_) {
            if (ex) {
                failure_ = ex->cloneLocal();
            } else {
                failure_ = std::make_unique<Zul::CloseConnectionException>(__FILE__, __LINE__,
                                                                           "the connection was closed");
                gracefulFailure_ = true;
            }
            // The callers' failure names where they were going.
            if (!incoming_ && failure_->context().empty()) {
                failure_->setContext((establishing ? "connecting to " : "connection to ") +
                                     endpointsToString(endpoints_));
            }
        }
        failure = failure_->cloneLocal();
        for (auto& [id, w] : waiters_) waiters.push_back(w);
        waiters_.clear();
        handed = handedTotal_;
        pending_.clear();
        unflushedBatch = batchCount_;
        batch_.clear();
        batchCount_ = 0;
        bufferedBytes_ = 0;
        writing_ = false;
        spaceWaiters = takeSpaceWaitersLocked();
    }
    spaceCond_.notify_all();
    runSpaceWaiters(spaceWaiters);
    for (auto& w : waiters) w->fail(*failure, w->streamOffset < handed);
    Zul::ByteSeq().swap(inflight_);
    inflightPos_ = 0;
    if (closeNow) closeSocket();
    disarmWatchdog();
    connect_.reset();
    if (warn && ex) {
        instance_->rateLimitedWarning("protocol", "closing " + toString() + " after a protocol error: " +
                                                      instance_->describe(*ex));
    }
    instance_->traceNetwork(1, "closed " + toString() + (ex ? ": " + ex->zul_name() : std::string()));
    reportUnsent(ex, unflushedBatch);
    if (incoming_) {
        adapter_->removeConnection(this);
    } else {
        instance_->removeConnection(this);
    }
}

}  // namespace ZulInternal
