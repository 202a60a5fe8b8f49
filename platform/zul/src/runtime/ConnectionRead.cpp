// ConnectionI, reading and dispatch: one read wait armed at a time on the
// reactor; a readable socket is read without blocking into the reactor's
// per-thread buffer (an idle connection holds none), split into frames,
// and the requests of the read are dispatched as one batch: on this I/O
// thread under a WriteCork for an adapter that dispatches on its I/O
// threads (Dispatch = io; and Dispatch = auto while the dispatch queue is
// idle, inside a ReactorWatch section that relieves the reactor of a
// servant that blocks), otherwise queued for the dispatch pool
// (DispatchQueue), one drain task at a time per connection so that they
// keep their order.
// Reading pauses while the requests waiting there exceed
// Zul.Connection.DispatchQueueMax and resumes as soon as the drain takes
// them. Replies complete their ReplyWaiter on this
// thread; a heartbeat is answered here, ahead of waiting requests.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "runtime/Connection.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/TlsContext.h"

namespace ZulInternal {

using Clock = std::chrono::steady_clock;
using namespace Protocol;

namespace {

// The most one read takes. A flood comes in reads this large, so that what
// each read costs (the system call, the dispatch's cork, and the one write
// per connection that the dispatch queued requests on) is spread over
// many requests; the reactor turns to its other work after each read,
// which bounds what one readiness of one connection adds to the buffers of
// the connections its requests write to. The dispatch of a read may ask
// for a smaller next one (limitNextRead).
constexpr std::size_t kReadChunk = 1024 * 1024;
// The unit of a smaller read's size (limitNextRead), and its least.
constexpr std::size_t kReadUnit = 4 * 1024;

thread_local ConnectionI* tReading = nullptr;

}  // namespace

ConnectionI* ConnectionI::readingOnThisThread() noexcept { return tReading; }

void ConnectionI::limitNextRead(std::size_t bytes) noexcept {
    // In 4 KiB, 1 to 255; a limit of a whole chunk or more is none.
    if (bytes >= kReadChunk) return;
    const auto limit = static_cast<std::uint8_t>(std::clamp<std::size_t>(bytes / kReadUnit, 1, 255));
    if (nextReadMax4K_ == 0 || limit < nextReadMax4K_) nextReadMax4K_ = limit;
}

bool ConnectionI::holdForHandOvers() { return handOvers_.hold(settings_.handOverPendingMax); }

void ConnectionI::handOverDone() {
    if (handOvers_.done(settings_.handOverPendingMax)) post(&ConnectionI::resumeRead);
}

void ConnectionI::armRead() {
    if (readArmed_ || finished_ || servantHolding_) return;  // a held read arms again when it is done
    if (dispatch_ && dispatch_->paused()) return;            // the drain calls again once it took the queue
    if (handOvers_.holding()) return;                        // handOverDone resumes
    readArmed_ = true;
    stream_.asyncWaitRead(asio::bind_executor(
        executor_, [self = ConnectionIPtr(this)](const std::error_code& ec) { self->onReadable(ec); }));
}

void ConnectionI::resumeRead() {
    if (finished_) return;
    if (reader_.hasPartial()) {
        readDeadline_ = Clock::now() + std::chrono::milliseconds(settings_.readTimeoutMs);
        armWatchdog(readDeadline_);
    }
    armRead();
}

void ConnectionI::onReadable(const std::error_code& ec) {
    readArmed_ = false;
    if (finished_) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        const auto ex = lostFor(ec);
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
    std::error_code rec;
    const std::size_t size = nextReadMax4K_ != 0 ? std::size_t{nextReadMax4K_} * kReadUnit : kReadChunk;
    nextReadMax4K_ = 0;
    const std::size_t n = stream_.readSome(asio::buffer(buffer, size), rec);
    if (rec && rec != asio::error::would_block && rec != asio::error::try_again) {
        if (shutdownDone_ && rec == asio::error::eof) {
            finish(nullptr, false);
        } else {
            failRead(rec);
        }
        return;
    }
    if (!rec) {
        instance_->counters().received(n);
        // After goodbye, what comes is read and dropped.
        if (!shutdownDone_) {
            if (heartbeating_) lastRead_ = Clock::now();
            if (!handleRead(buffer, n)) return;
        }
    }
    armRead();
}

bool ConnectionI::handleRead(const Zul::Byte* buffer, std::size_t n) {
    // The requests decoded from a read go into this thread's batch, which
    // keeps its capacity from read to read (an idle connection holds
    // none). Taken for the call, so that a nested read would start a batch
    // of its own.
    thread_local std::vector<IncomingRequest> tBatch;
    ReadPass pass;
    pass.batch.swap(tBatch);
    struct GiveBack {
        std::vector<IncomingRequest>& batch;
        ~GiveBack() {
            batch.clear();
            if (tBatch.capacity() < batch.capacity()) tBatch.swap(batch);
        }
    } giveBack{pass.batch};
    try {
        // One copy of what was read, shared by the requests decoded
        // from it (a client only needs the replies, copied singly).
        // Requests dispatched on this thread before the next read
        // point into the read buffer itself.
        pass.inlined =
            inlineDispatch_ || (autoDispatch_ && !servantBlocked_ && !settings_.concurrentTwoway && dispatch_->idle());
        if (incoming_ && !pass.inlined) {
            pass.chunk = makeSharedBytes(buffer, buffer + n);
        }
        pass.data = pass.chunk ? pass.chunk->data() : buffer;
        pass.size = n;
        reader_.feed(pass.data, n, [this, &pass](const FrameHeader& h, const Zul::Byte* body, std::size_t size) {
            if (!finished_) handleFrame(pass, h, body, size);
        });
        pass.chunk = nullptr;
        instance_->counters().messageIn(pass.frames);
    } catch (const Zul::LocalException& ex) {
        instance_->counters().messageIn(pass.frames);
        pass.chunk = nullptr;
        pass.batch.clear();  // nothing of a connection that broke the protocol is dispatched
        finish(&ex, true);
        return false;
    }
    // Everything decoded from this read goes to the dispatcher at once. A
    // full dispatch queue has paused the reading (the drain resumes it).
    if (!pass.batch.empty()) {
        if (pass.inlined) {
            dispatchInline(pass.batch);
        } else {
            enqueueDispatch(pass.batch);
        }
    }
    if (finished_) return false;
    if (reader_.hasPartial()) {
        readDeadline_ = Clock::now() + std::chrono::milliseconds(settings_.readTimeoutMs);
        armWatchdog(readDeadline_);
    }
    return !(pass.inlined && holdForHandOvers());  // handOverDone resumes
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
    const auto ex = lostFor(ec);
    finish(&ex, false);
}

void ConnectionI::handleFrame(ReadPass& pass, const FrameHeader& h, const Zul::Byte* body, std::size_t size) {
    ++pass.frames;
    if (!incoming_) {
        State state;
        {
            std::lock_guard lock(mutex_);
            state = state_;
        }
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
    // A frame that spans reads was put together by the reader: its buffer
    // becomes a chunk of its own.
    SharedBytes chunk = pass.chunk;
    if (pass.inlined && body >= pass.data && body + size <= pass.data + pass.size) {
        // Dispatched before the read buffer is used again: no copy.
    } else if (!chunk || body < chunk->data() || body + size > chunk->data() + chunk->size()) {
        Zul::ByteSeq assembled = reader_.takeAssembled();
        if (assembled.size() == kHeaderSize + size) {
            chunk = makeSharedBytes(std::move(assembled));
            body = chunk->data() + kHeaderSize;
        } else {
            chunk = makeSharedBytes(body, body + size);
            body = chunk->data();
        }
    }
    switch (h.type) {
        case MessageType::Request: {
            // A oneway request that repeats the one before it but for its
            // in-parameters joins that one's run: one lookup and dispatch
            // for a publisher's stream of requests to one object.
            if (!pass.batch.empty() && pass.batch.back().chunk == chunk &&
                extendRequestRun(pass.batch.back().header, body, size)) {
                return;
            }
            // Decoded in its place in the batch; a request that does not
            // decode fails the connection, which clears the batch.
            IncomingRequest& request = pass.batch.emplace_back();
            request.chunk = chunk;
            decodeRequest(body, size, request.header);
            return;
        }
        case MessageType::BatchRequest: {
            // Requests to one target make one entry (a run), however many.
            decodeBatch(body, size, [&]() -> RequestHeader& {
                IncomingRequest& request = pass.batch.emplace_back();
                request.chunk = chunk;
                return request.header;
            });
            return;
        }
        case MessageType::CloseConnection:
            instance_->traceNetwork(1, "peer closed " + toString());
            finish(nullptr, false);
            return;
        default:
            throw Zul::ProtocolException(
                __FILE__, __LINE__,
                "unexpected message type " + std::to_string(static_cast<int>(h.type)) + " from a client");
    }
}

void ConnectionI::handleReply(const Zul::Byte* body, std::size_t size) {
    const ReplyHeader r = decodeReply(body, size);  // raises when malformed
    ReplyWaiterPtr waiter;
    {
        std::lock_guard lock(mutex_);
        if (!waiters_) return;
        auto p = waiters_->find(r.requestId);
        if (p == waiters_->end()) return;  // the caller gave up waiting
        waiter = std::move(p->second);
        waiters_->erase(p);
    }
    waiter->complete(Zul::ByteSeq(body, body + size));
}

bool ConnectionI::enqueueDispatch(std::vector<IncomingRequest>& requests) {
    if (settings_.concurrentTwoway) {
        // Each twoway request is a task of its own, dispatched alongside
        // the others; the oneway requests keep their order in the queue.
        auto kept = requests.begin();
        for (auto& r : requests) {
            if (r.header.requestId != 0) {
                auto shared = std::make_shared<IncomingRequest>(std::move(r));
                instance_->dispatchPool().post([self = ConnectionIPtr(this), shared] { self->dispatchOne(*shared); });
            } else {
                if (&*kept != &r) *kept = std::move(r);
                ++kept;
            }
        }
        requests.erase(kept, requests.end());
        if (requests.empty()) return !dispatch_->paused();
    }
    const DispatchQueue::Pushed pushed = dispatch_->push(requests);
    if (pushed.startDrain) instance_->dispatchPool().post([self = ConnectionIPtr(this)] { self->drainDispatch(); });
    return pushed.keepReading;
}

void ConnectionI::dispatchInline(std::vector<IncomingRequest>& requests) {
    // Under Dispatch = auto the servants may block: the watch relieves this
    // thread's reactor if they hold it too long.
    // servantHolding_ is set before the section begins and cleared after it
    // ended (declared first, reset last), when this thread has its reactor
    // again: a stand-in sees it throughout.
    struct Holding {
        ConnectionI* connection = nullptr;
        ~Holding() {
            if (connection) connection->servantHolding_ = false;
        }
    } holding;
    std::optional<ReactorWatch::InlineSection> section;
    if (autoDispatch_) {
        servantHolding_ = true;
        holding.connection = this;
        // Without heartbeats (to talk to peers that know none) nothing is
        // sent meanwhile.
        std::function<void()> keepAlive;
        if (settings_.heartbeatIntervalMs > 0) keepAlive = [self = ConnectionIPtr(this)] { self->sendKeepAlive(); };
        section.emplace(instance_->reactorWatch(), Instance::reactorOfThisThread(), std::move(keepAlive));
    }
    {
        // Set until the cork has ended: the tasks left for the read's end
        // (ReadScope::atEnd) run then, and what they post counts for this
        // connection too.
        struct Reading {
            ConnectionI* const outer;
            ~Reading() { tReading = outer; }
        } reading{std::exchange(tReading, this)};
        HandOverReadScope handOvers;  // what the read posts counts once, when the cork has ended
        WriteCork cork;
        ObjectAdapterI::ServantCache cache;
        for (auto& r : requests) dispatchOne(r, &cache);
    }
    if (section && section->end()) {
        // Known to block now: what this connection reads next goes to the
        // dispatch pool, behind nothing (the read before was dispatched).
        servantBlocked_ = true;
        instance_->rateLimitedWarning(
            "servant-held-io", "a servant of object adapter " + adapter_->getName() +
                                   " held an I/O thread for more than " + std::to_string(settings_.servantLimitMs) +
                                   " ms; the requests of " + toString() +
                                   " are dispatched on the dispatch pool from now on (set " + adapter_->getName() +
                                   ".Dispatch=pool for servants that block)");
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
    std::vector<IncomingRequest> items;
    while (dispatch_->take(items)) {
        ObjectAdapterI::ServantCache cache;
        WriteCork cork;
        for (auto& r : items) dispatchOne(r, &cache);
    }
    bool closing;
    {
        std::lock_guard lock(mutex_);
        closing = state_ == State::Closing;
    }
    if (closing) post(&ConnectionI::maybeSayGoodbye);
}

void ConnectionI::dispatchOne(IncomingRequest& request, ObjectAdapterI::ServantCache* cache) {
    const std::int32_t id = request.header.requestId;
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

void ConnectionI::sendKeepAlive() {
    std::unique_lock lock(mutex_);
    if (state_ != State::Active) return;
    Zul::ByteSeq frame = headerOnlyFrame(MessageType::Heartbeat);
    if (writeDirectLocked(lock, frame, false)) return;
    queueLocked(lock, std::move(frame), false);
}

void ConnectionI::sendReply(Zul::ByteSeq&& frame) {
    std::unique_lock lock(mutex_);
    if (state_ == State::Closed || goodbyeQueued_) return;
    if (writeDirectLocked(lock, frame, false)) return;
    queueLocked(lock, std::move(frame), false);
}

}  // namespace ZulInternal
