// ConnectionI: making a connection (resolve, connect, the TLS handshake of
// an ssl:// endpoint, validation), what it says it is, and closing it. The
// other concerns are in ConnectionRead.cpp (reading and dispatch),
// ConnectionWrite.cpp (the write path) and ConnectionDeadlines.cpp
// (deadlines, heartbeats and keepalive); Connection.h describes the whole.
#include "runtime/Connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/ObjectAdapterI.h"
#include "runtime/TlsContext.h"

namespace ZulInternal {

using Clock = std::chrono::steady_clock;
using namespace Protocol;

Zul::ConnectionLostException ConnectionI::lostFor(const std::error_code& ec) {
    if (ec == asio::error::eof) {
        return Zul::ConnectionLostException(__FILE__, __LINE__, 0, "the peer closed the connection");
    }
    return Zul::ConnectionLostException(__FILE__, __LINE__, ec.value());
}

ConnectionI::ConnectionI(const InstancePtr& instance, std::string_view key)
    : instance_(instance),
      settings_(instance->settings()),
      keySize_(static_cast<std::uint32_t>(key.size())),
      executor_(instance->nextIo().get_executor()),
      stream_(executor_.context()),
      watchdogs_(instance->watchdogs(executor_.context())),
      reader_(instance->settings().messageSizeMax),
      incoming_(false) {
    char* text = keyInPlace_;
    if (key.size() > kKeyInPlace) {
        keyElsewhere_ = std::make_unique_for_overwrite<char[]>(key.size());
        text = keyElsewhere_.get();
    }
    std::copy(key.begin(), key.end(), text);
    instance_->counters().connectionOpened();
}

ConnectionI::ConnectionI(const InstancePtr& instance, StreamSocket stream, const ObjectAdapterIPtr& adapter)
    : instance_(instance),
      settings_(instance->settings()),
      adapter_(adapter),
      executor_(stream.ioContext().get_executor()),
      stream_(std::move(stream)),
      watchdogs_(instance->watchdogs(executor_.context())),
      reader_(instance->settings().messageSizeMax),
      incoming_(true),
      inlineDispatch_(adapter->dispatchMode() == ObjectAdapterI::DispatchMode::Io),
      autoDispatch_(adapter->dispatchMode() == ObjectAdapterI::DispatchMode::Auto),
      dispatch_(
          std::make_unique<DispatchQueue>(settings_.dispatchQueueMax, [this] { post(&ConnectionI::resumeRead); })) {
    state_ = State::Active;
    ends_ = stream_.ends();
    endsKnown_ = true;
    secure_ = stream_.isSecure();
    if (secure_) peerSubject_ = std::make_unique<const std::string>(TlsContext::peerSubject(stream_.ssl()));
    instance_->counters().connectionOpened();
}

ConnectionI::~ConnectionI() {
    if (!finished_) instance_->counters().connectionClosed();
    if (endAfterCallerWrite_)
        endWithSenders(*endAfterCallerWrite_->failure, endAfterCallerWrite_->waiters, endAfterCallerWrite_->handed);
}

void ConnectionI::post(void (ConnectionI::*method)()) {
    asio::post(executor_, [self = ConnectionIPtr(this), method] { (self.get()->*method)(); });
}

void ConnectionI::start(int connectTimeoutMs) {
    if (incoming_) {
        asio::post(executor_, [self = ConnectionIPtr(this)] {
            std::error_code ec;
            self->stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
            self->stream_.socket().non_blocking(true, ec);
            self->watchClientLiveness();
            {
                std::unique_lock lock(self->mutex_);
                self->fd_ = self->stream_.directFd();
                self->queueLocked(lock, headerOnlyFrame(MessageType::ValidateConnection), false);
            }
            // The first read is armed by a task posted after the write of
            // the validation (queueLocked posted startWrite), not here: the
            // reactor runs the socket events it already took from the
            // system before what this handler posts, so a wait armed now
            // could read a client's first bytes, and close on them, before
            // the validation went out (a TLS client at a plain port would
            // then learn only that the peer closed).
            self->post(&ConnectionI::armRead);
            self->instance_->traceNetwork(1, "accepted " + self->toString());
        });
        return;
    }
    // The connect-phase state is made here, on the reactor, which also
    // frees it once the connection is made.
    asio::post(executor_, [self = ConnectionIPtr(this), connectTimeoutMs] {
        self->connect_ = std::make_unique<ConnectState>();
        ConnectState& c = *self->connect_;
        c.ownTimeout = connectTimeoutMs >= 0;
        c.timeoutMs = c.ownTimeout ? connectTimeoutMs : self->settings_.connectTimeoutMs;
        c.deadline = Clock::now() + std::chrono::milliseconds(c.timeoutMs);
        self->armWatchdog(c.deadline);
        self->connectNext(0);
    });
}

namespace {

// The `index`-th entry of a connection key (the endpoints' text without
// their timeouts, ", " between them, as parseEndpoints reads it); false
// past the last.
bool keyEntry(std::string_view key, std::size_t index, std::string& entry) {
    if (key.find_first_not_of(" \t") == std::string_view::npos) return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        const std::size_t comma = key.find(',', start);
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
    entry.assign(key.substr(start, key.find(',', start) - start));
    return true;
}

}  // namespace

void ConnectionI::connectNext(std::size_t index) {
    if (finished_) return;
    std::string entry;
    if (!keyEntry(key(), index, entry)) {
        if (connect_->error) {
            const std::unique_ptr<Zul::LocalException> error = std::move(connect_->error);
            finish(error.get(), false);
        } else {
            Zul::ConnectFailedException ex(__FILE__, __LINE__, 0);
            finish(&ex, false);
        }
        return;
    }
    try {
        connect_->endpoint = parseEndpoint(entry);
    } catch (const Zul::LocalException& ex) {
        finish(&ex, false);
        return;
    }
    connect_->index = index;
    connect_->resolved.clear();
    const Endpoint& ep = connect_->endpoint;
    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(ep.host, ec);
    if (!ec) {
        connect_->address = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(ep.port));
        connect_->addressCount = 1;
        connectAddress(0);
        return;
    }
    connect_->resolver = std::make_unique<asio::ip::tcp::resolver>(executor_.context());
    connect_->resolver->async_resolve(
        ep.host, std::to_string(ep.port),
        asio::bind_executor(
            executor_, [self = ConnectionIPtr(this)](const std::error_code& rec,
                                                     const asio::ip::tcp::resolver::results_type& results) {
                if (self->finished_ || !self->connect_) return;
                ConnectState& c = *self->connect_;
                c.resolver.reset();
                if (rec) {
                    c.error = std::make_unique<Zul::DNSException>(__FILE__, __LINE__, rec.value(), c.endpoint.host);
                    self->connectNext(c.index + 1);
                    return;
                }
                for (const auto& r : results) c.resolved.push_back(r.endpoint());
                c.addressCount = c.resolved.size();
                self->connectAddress(0);
            }));
}

void ConnectionI::connectAddress(std::size_t k) {
    if (k >= connect_->addressCount) {
        connect_->connecting = false;
        connectNext(connect_->index + 1);
        return;
    }
    const unsigned attempt = ++connect_->attempt;
    connect_->addressIndex = k;
    connect_->connecting = true;
    connect_->startedAt = Clock::now();
    if (settings_.heartbeatIntervalMs > 0) {
        armWatchdog(connect_->startedAt + std::chrono::milliseconds(settings_.heartbeatIntervalMs));
    }
    std::error_code ignored;
    stream_.socket().close(ignored);
    stream_.socket().async_connect(
        connect_->addressAt(k),
        asio::bind_executor(executor_, [self = ConnectionIPtr(this), k, attempt](const std::error_code& ec) {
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
            self->connect_->connecting = false;
            self->connected();
        }));
}

void ConnectionI::connected() {
    std::error_code ec;
    stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    stream_.socket().non_blocking(true, ec);
    const Endpoint& ep = connect_->endpoint;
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
        asio::bind_executor(
            executor_, [self = ConnectionIPtr(this), address = ep.address()](const std::error_code& hec) {
                if (self->finished_) return;
                if (hec) {
                    Zul::SecurityException ex(__FILE__, __LINE__,
                                              "TLS handshake with " + address +
                                                  " failed: " + TlsContext::describeFailure(hec, self->stream_.ssl()) +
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
        if (secure_) peerSubject_ = std::make_unique<const std::string>(TlsContext::peerSubject(stream_.ssl()));
    }
    instance_->traceNetwork(1, "connected " + toString() + ", waiting for validation");
    armRead();
}

std::string ConnectionI::toString() const {
    std::lock_guard lock(mutex_);
    if (!endsKnown_) return "tcp connecting to " + std::string(key());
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

bool ConnectionI::fromThisProcess() const {
    if (!incoming_) return false;
    SocketEnds ends;
    {
        std::lock_guard lock(mutex_);
        if (!endsKnown_ || !ends_.localKnown || !ends_.remoteKnown) return false;
        ends = ends_;
    }
    // Our peer's local end is our remote one, and the other way round.
    return instance_->hasOutgoingConnection(ends.remote, ends.local);
}

bool ConnectionI::isOutgoingWithEnds(const asio::ip::tcp::endpoint& local,
                                     const asio::ip::tcp::endpoint& remote) const {
    if (incoming_) return false;
    std::lock_guard lock(mutex_);
    return endsKnown_ && ends_.localKnown && ends_.remoteKnown && ends_.local == local && ends_.remote == remote;
}

std::string ConnectionI::peerSubject() const {
    std::lock_guard lock(mutex_);
    return peerSubject_ ? *peerSubject_ : std::string();
}

bool ConnectionI::isClosed() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Closed;
}

void ConnectionI::closeSocket() {
    std::error_code ignored;
    stream_.socket().close(ignored);
}

void ConnectionI::endWithSenders(const Zul::LocalException& failure, const std::vector<ReplyWaiterPtr>& waiters,
                                 std::uint64_t handed) {
    tellUnsent(failure);
    for (const auto& w : waiters) w->fail(failure, w->streamOffset < handed);
}

void ConnectionI::endAfterCallerWrite() {
    std::unique_ptr<EndAfterCallerWrite> end;
    {
        std::lock_guard lock(mutex_);
        end = std::move(endAfterCallerWrite_);
    }
    if (end) {
        endWithSenders(*end->failure, end->waiters, end->handed);
        reportUnsent(end->reported.get(), end->unflushedBatch);
    }
    closeSocket();
}

void ConnectionI::maybeSayGoodbye() {
    if (finished_) return;
    if (dispatch_ && !dispatch_->idle()) return;  // drainDispatch calls again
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
        // A request being written into the batch goes with it.
        waitForBatchLocked(lock);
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
        if (waiters_) {
            for (auto& [id, w] : *waiters_) waiters.push_back(w);
            waiters_->clear();
        }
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
            if (unsentRuns_) queuedBatchUnsentLocked(unsentRuns_->batched, requests);
        }
        if (batch_) batch_->clear();
        batchCount_ = 0;
        if (!incoming_) {
            goodbyeQueued_ = true;
            queueLocked(lock, headerOnlyFrame(MessageType::CloseConnection), false);
        }
        spaceWaiters = takeSpaceWaitersLocked();
        notifySpaceLocked();
    }
    runSpaceWaiters(spaceWaiters);
    for (auto& w : waiters) w->fail(reason, w->streamOffset < handed);
    asio::post(executor_, [self = ConnectionIPtr(this)] {
        self->closeDeadline_ =
            Clock::now() + std::chrono::milliseconds(self->settings_.closeTimeoutMs + self->settings_.writeTimeoutMs);
        self->armWatchdog(self->closeDeadline_);
        if (self->incoming_) self->maybeSayGoodbye();
    });
}

void ConnectionI::abort(const Zul::LocalException& reason) {
    auto shared = std::shared_ptr<Zul::LocalException>(reason.cloneLocal());
    asio::post(executor_, [self = ConnectionIPtr(this), shared] { self->finish(shared.get(), false); });
}

void ConnectionI::reportUnsent(const Zul::LocalException* ex, std::int32_t unflushedBatch) {
    std::int64_t requests = unflushedBatch;
    std::uint64_t bytes = 0;
    {
        std::lock_guard lock(mutex_);
        if (!unwrittenOneways_.empty()) {
            requests += static_cast<std::int64_t>(unwrittenOneways_.back().second - onewaysWritten_);
            bytes = unwrittenOneways_.back().first - writtenTotal_;
        }
        unwrittenOneways_.clear();
        unwrittenOneways_.release();
    }
    if (requests == 0) return;
    instance_->counters().onewaysUnsent(requests);
    std::string why = ex ? ex->message() : std::string("the connection was closed");
    if (dynamic_cast<const Zul::CommunicatorDestroyedException*>(ex)) {
        why =
            "the communicator was destroyed before they could be sent within "
            "Zul.Connection.CloseTimeout (" +
            std::to_string(settings_.closeTimeoutMs) + " ms)";
    }
    instance_->rateLimitedWarning("unsent", std::to_string(requests) + " oneway or batched request" +
                                                (requests == 1 ? "" : "s") + " (" + std::to_string(bytes) +
                                                " bytes) to " + std::string(key()) + " not sent: " + why);
}

void ConnectionI::tellUnsent(const Zul::LocalException& failure) {
    std::unique_ptr<UnsentRuns> runs;
    std::uint64_t written = 0;
    {
        std::lock_guard lock(mutex_);
        runs = std::move(unsentRuns_);
        written = onewaysWritten_;
    }
    if (!runs) return;
    // What each notice lost: of the queued runs, the places from the first
    // one not written in full on; the batch's runs whole. A notice with
    // several runs is told their sum, once.
    std::vector<std::pair<Zul::UnsentNotice*, std::int64_t>> lost;
    for (std::size_t i = 0; i < runs->queued.size(); ++i) {
        const UnsentRun& run = runs->queued[i];
        const std::uint64_t from = std::max(run.end - run.requests, written);
        if (run.end > from) lost.emplace_back(run.notice.get(), static_cast<std::int64_t>(run.end - from));
    }
    for (const UnsentRun& run : runs->batched) lost.emplace_back(run.notice.get(), run.requests);
    std::sort(lost.begin(), lost.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The senders learn which connection lost them (a failure kept from a
    // graceful close names none).
    std::unique_ptr<Zul::LocalException> reason = failure.cloneLocal();
    if (reason->context().empty()) {
        reason->setContext(incoming_ ? toString() : "connection to " + std::string(key()));
    }
    for (std::size_t i = 0; i < lost.size();) {
        Zul::UnsentNotice* notice = lost[i].first;
        std::int64_t requests = 0;
        for (; i < lost.size() && lost[i].first == notice; ++i) requests += lost[i].second;
        notice->unsent(requests, *reason);
    }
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
                failure_ =
                    std::make_unique<Zul::CloseConnectionException>(__FILE__, __LINE__, "the connection was closed");
                gracefulFailure_ = true;
            }
            // The callers' failure names where they were going.
            if (!incoming_ && failure_->context().empty()) {
                failure_->setContext((establishing ? "connecting to " : "connection to ") + std::string(key()));
            }
        }
        failure = failure_->cloneLocal();
        if (waiters_) {
            for (auto& [id, w] : *waiters_) waiters.push_back(w);
            waiters_->clear();
        }
        handed = handedTotal_;
        pending_.clear();
        // A batch that a caller is writing into is counted here; the caller
        // drops it when it hands it back.
        unflushedBatch = batchCount_;
        if (batch_) batch_->clear();
        batchCount_ = 0;
        bufferedBytes_ = 0;
        writing_ = false;
        spaceWaiters = takeSpaceWaitersLocked();
        notifySpaceLocked();
        if (closeDeferred_) {
            // A caller's send is under way with mutex_ let go: what it
            // writes is counted once it returns, so whatever depends on
            // what was written waits for it (endAfterCallerWrite). Told now,
            // the senders would hear of requests the socket took as never
            // written, and send them again.
            endAfterCallerWrite_ = std::make_unique<EndAfterCallerWrite>(EndAfterCallerWrite{
                failure->cloneLocal(), std::move(waiters), handed, ex ? ex->cloneLocal() : nullptr, unflushedBatch});
        }
    }
    runSpaceWaiters(spaceWaiters);
    if (closeNow) endWithSenders(*failure, waiters, handed);
    Zul::ByteSeq().swap(inflight_);
    inflightPos_ = 0;
    if (closeNow) closeSocket();
    disarmWatchdog();
    connect_.reset();
    if (warn && ex) {
        instance_->rateLimitedWarning("protocol",
                                      "closing " + toString() + " after a protocol error: " + instance_->describe(*ex));
    }
    instance_->traceNetwork(1, "closed " + toString() + (ex ? ": " + ex->zul_name() : std::string()));
    if (closeNow) reportUnsent(ex, unflushedBatch);
    if (incoming_) {
        adapter_->removeConnection(this);
    } else {
        instance_->removeConnection(this);
    }
}

}  // namespace ZulInternal
