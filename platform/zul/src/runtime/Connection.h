#pragma once

#include <Zul/LocalException.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/UnsentNotice.h>
#include <ZulUtil/RingQueue.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/DispatchQueue.h"
#include "runtime/Dispatcher.h"
#include "runtime/Endpoint.h"
#include "runtime/HandOverGate.h"
#include "runtime/Instance.h"
#include "runtime/Protocol.h"
#include "runtime/ReplyWaiter.h"
#include "runtime/StreamSocket.h"
#include "runtime/WatchdogQueue.h"
#include "runtime/WriteCork.h"

namespace ZulInternal {

class ObjectAdapterI;
using ObjectAdapterIPtr = ZulUtil::Handle<ObjectAdapterI>;

// One TCP connection (plain or under TLS, see StreamSocket), outgoing (made
// by the Instance for proxies) or incoming (accepted by an adapter). The
// connection stays on one reactor (one I/O thread) for its life; its
// handlers run there, on that thread. Callers on any thread queue frames, and
// may write them themselves when nothing else is being written.
//
// The code is split by concern:
// - Connection.cpp: connecting (resolve, connect, TLS handshake,
//   validation), what the connection says it is, closing (goodbye, finish,
//   the report of what was never sent).
// - ConnectionRead.cpp: reading and dispatch. Frames are split by a
//   FrameReader from a per-thread read buffer, so an idle connection holds
//   no buffer. Requests are decoded on the I/O thread and dispatched in
//   arrival order: right away on the I/O thread for an adapter whose
//   servants never block (`<Adapter>.Dispatch` = io), else on the dispatch
//   pool one batch after another; reading pauses while too many wait. The
//   requests of one read, or of one batch of the pool, are dispatched
//   under a WriteCork.
// - ConnectionWrite.cpp: the one write path with its three regimes (the
//   caller's thread, a cork, the reactor), the byte cap of the outgoing
//   buffer and the space callbacks; its head comment says which flag means
//   what.
// - ConnectionBatch.cpp: the batch of an outgoing connection, which a
//   batched caller writes its request straight into.
// - ConnectionDeadlines.cpp: the deadlines behind the reactor's
//   WatchdogQueue (connect, write, read, close), the heartbeats of an
//   outgoing connection and the keepalive of an accepted one.
//
// What a closed connection could not write: the oneway and batched
// requests handed to it and never written in full are counted in
// Zul::RuntimeStats::onewaysUnsent and reported in one warning
// (reportUnsent), and the senders that handed theirs over with an
// UnsentNotice are told how many of theirs (tellUnsent); a never-waiting
// sender's space callback runs once the
// connection has failed, and its next send raises the failure
// (NonRepeatable when oneway requests may have been lost).
//
// Every public method may be called from any thread. Lock order: the
// connection's mutex_ before dispatch_->mutex; neither is held while calling
// into an adapter, the Instance or a servant, nor during a system call.
// docs/threads.md describes the threads and locks of the whole runtime.
class ConnectionI : public Zul::Connection {
public:
    // An outgoing connection to the endpoints whose connection key is
    // `key`; start(endpoints) connects to them in the background.
    ConnectionI(const InstancePtr& instance, std::string_view key);
    // An accepted connection of `adapter`; a TLS stream has done its
    // handshake.
    ConnectionI(const InstancePtr& instance, StreamSocket stream, const ObjectAdapterIPtr& adapter);
    ~ConnectionI() override;

    // Starts an accepted connection; an outgoing one connects to the
    // endpoints of its key, within `connectTimeoutMs` (-1:
    // Zul.Connection.ConnectTimeout). The endpoints are read back from the
    // key on the reactor and kept only while the connection is being made,
    // so the caller's thread makes nothing for it that the reactor frees.
    void start(int connectTimeoutMs = -1);

    std::string toString() const override;
    std::string type() const override;
    std::string remoteAddress() const override;
    std::string peerSubject() const override;
    bool fromThisProcess() const override;
    // True for an outgoing connection whose socket has these two ends.
    bool isOutgoingWithEnds(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) const;
    std::string_view key() const noexcept { return {keyElsewhere_ ? keyElsewhere_.get() : keyInPlace_, keySize_}; }

    // Queues a Request frame. For a twoway request `waiter` is registered
    // under a fresh request id (written into the frame). Raises the
    // connection's failure once it has failed (as NonRepeatable when
    // oneway or batched requests handed to it may have been lost), and the
    // buffer-full failure under policy "fail". Under policy "wait" blocks
    // while the buffer is full.
    void sendRequest(Zul::ByteSeq&& frame, const ReplyWaiterPtr& waiter);
    // The same; with `mayWait` false a full buffer fails at once whatever
    // the policy.
    void sendRequest(Zul::ByteSeq&& frame, const ReplyWaiterPtr& waiter, bool mayWait);
    // A twoway caller stopped waiting (timeout): forget its waiter, and take
    // the request out of the outgoing buffer when it has not been handed to
    // the socket yet, so that it never reaches the peer.
    void abandonRequest(std::int32_t requestId);

    // Sends the reply of request `id`, one that was dispatched earlier and
    // whose servant answers late (Zul::DeferredReply); nothing when the
    // connection is closed.
    void sendResult(std::int32_t id, const DispatchResult& result);

    // Called once, on a runtime thread and with no lock held, when a full
    // outgoing buffer has room again (it is at most half full) or the
    // connection has failed.
    using SpaceCallback = std::function<void()>;

    // The never-waiting forms, whatever Zul.Connection.FullBufferPolicy
    // says. When the buffer is full they queue nothing, keep `onSpace`
    // (if set) and return false; otherwise as sendRequest (a twoway
    // `waiter` included), and return true.
    bool trySendRequest(Zul::ByteSeq&& frame, const ReplyWaiterPtr& waiter, SpaceCallback onSpace);
    // The same for a oneway request in parts, written straight into the
    // outgoing buffer (or the batch, `batch` true) under one lock; a copy of
    // `onSpace` is kept only when the request does not fit. A batched
    // request that has to flush the batch first counts as not fitting
    // while that batch does not fit. With `unsent`, the notice is told if
    // the connection closes before the request is written. Raises
    // MemoryLimitException for a request above Zul.MessageSizeMax.
    bool trySendParts(const Protocol::RequestParts& parts, bool batch, const SpaceCallback& onSpace,
                      Zul::UnsentNotice* unsent = nullptr);
    // A oneway request in parts, written straight into the outgoing buffer
    // (or, as a lone request on an idle connection, sent at once from a
    // kept buffer): sendRequest without a frame of its own to allocate and
    // copy. Waits or fails while the buffer is full as sendRequest does.
    void sendOneway(const Protocol::RequestParts& parts);

    // One batched request written straight into the batch (see
    // ConnectionBatch.cpp): takeBatch swaps the batch into `out`, which
    // the caller appends one request body to, identity through
    // parameters, and hands back with returnBatch, whose `requestStart` is
    // where that request begins. Until then the batch is the caller's
    // alone: other users of the batch wait for it. takeBatch raises the
    // connection's failure. returnBatch with Add counts the request,
    // sending the batch so far first when the request would take it past
    // Zul.BatchAutoFlushSize (waiting for room as sendRequest does), and
    // raises the connection's failure when it ended meanwhile; TryAdd
    // does the same but never waits: when the batch so far does not fit
    // it keeps `onSpace`, leaves the request out and returns false;
    // Withdraw leaves the request out (its marshalling failed).
    enum class BatchReturn { Add, TryAdd, Withdraw };
    // A batched request whose in-parameters are at hand, written into the
    // batch at once, under one lock: as takeBatch, the request and
    // returnBatch with Add. Raises MemoryLimitException for a request above
    // Zul.MessageSizeMax.
    void addBatchRequest(std::span<const Zul::Byte> target, std::string_view operation, Zul::OperationMode mode,
                         const Zul::Context& ctx, std::span<const Zul::Byte> params);
    void takeBatch(Zul::ByteSeq& out);
    bool returnBatch(Zul::ByteSeq& bytes, std::size_t requestStart, BatchReturn how, SpaceCallback onSpace = nullptr);
    // Sends the batch. With `raise` false a failure is not raised: the
    // batch is lost and the connection closed; and nothing waits for room
    // in a full buffer: the batch stays for the next flush.
    void flushBatch(bool raise);

    // Closes after what is queued is written, batched requests not yet
    // flushed included: an incoming connection first
    // finishes the dispatches of what it read and then says goodbye. Twoway
    // requests still waiting fail with `reason`. Does not block.
    void closeGracefully(const Zul::LocalException& reason);
    // Closes at once, failing everything with `reason`.
    void abort(const Zul::LocalException& reason);
    bool isClosed() const;

    // Writes what a WriteCork held back on this connection. Called by the
    // cork with no lock held.
    void uncork();

    // The reactor that runs this connection's socket.
    asio::io_context& reactor() const noexcept { return executor_.context(); }

    // The deadline entered in the reactor's WatchdogQueue at `at` is due:
    // checks the connection's deadlines on its reactor, unless it has
    // entered an earlier one since or has none. The reactor's thread.
    void watchdogDue(ConnectionIPtr self, std::chrono::steady_clock::time_point at);

    // How long the last synchronous twoway request on this connection took
    // from its send to its reply, for callers that decide whether watching
    // for their reply is worth it. Any thread.
    std::int64_t lastReplyMicros() const noexcept { return lastReplyMicros_.load(std::memory_order_relaxed); }
    void noteReplyMicros(std::int64_t micros) noexcept {
        lastReplyMicros_.store(
            static_cast<std::int32_t>(std::min<std::int64_t>(micros, std::numeric_limits<std::int32_t>::max())),
            std::memory_order_relaxed);
    }

    // The connection whose read this thread dispatches right now (on its
    // I/O thread, Dispatch = io), null otherwise.
    static ConnectionI* readingOnThisThread() noexcept;
    // The next read takes at most `bytes` (Zul::ReadScope::limitNextRead).
    // On the reading thread, during the dispatch of a read.
    void limitNextRead(std::size_t bytes) noexcept;
    // A read whose dispatch gave other reactors tasks (Zul::ReadScope::post)
    // has posted its first / has seen the last of them run (HandOverRead).
    // While Zul.Connection.HandOverPending such reads wait, the connection
    // reads nothing more; the task that brings them below resumes the reading.
    // So a reader cannot pile up work for a reactor that is busy, and is
    // slowed as by a full socket, with no thread waiting. Any thread.
    void handOverPosted() noexcept { handOvers_.posted(); }
    void handOverDone();

private:
    enum class State { Connecting, Validating, Active, Closing, Closed };

    // A run of consecutive oneway or batched requests handed over with the
    // same UnsentNotice: the `requests` places before `end`, counted in
    // onewaysQueued_ (or in the batch, for a run still batched).
    struct UnsentRun {
        std::uint64_t end = 0;
        std::uint32_t requests = 0;
        Zul::UnsentNoticePtr notice;
    };
    // A ring that starts with one slot: an idle subscriber's connection
    // records one run, its first event's, and only while it is written.
    using UnsentRunQueue = ZulUtil::RingQueue<UnsentRun, 1>;
    // The runs of the requests not yet written in full (`queued`, oldest
    // first) and of those in the batch not yet sent (`batched`).
    struct UnsentRuns {
        UnsentRunQueue queued;
        std::vector<UnsentRun> batched;
    };

    static Zul::ConnectionLostException lostFor(const std::error_code& ec);

    // On the reactor.
    // Connects to the key's entry `index`; fails the connection past the
    // last one.
    void connectNext(std::size_t index);
    // Connects to the k-th address of connect_'s endpoint, the next one
    // after a failure, the next endpoint after the last.
    void connectAddress(std::size_t k);
    void connected();
    void validate();
    void armRead();
    void onReadable(const std::error_code& ec);
    // Decodes the `n` bytes just read into `buffer` and dispatches their
    // requests; false when reading must not go on now (the connection
    // ended, or it waits for its hand-overs).
    bool handleRead(const Zul::Byte* buffer, std::size_t n);
    // Fails the connection for a read error, saying what it means.
    void failRead(const std::error_code& ec);
    // What one read hands to the frames decoded from it: kept on the
    // reading thread's stack for the read, not in the connection.
    struct ReadPass {
        SharedBytes chunk;                // the read's one copy, shared by its requests
        const Zul::Byte* data = nullptr;  // the bytes of the read
        std::size_t size = 0;
        std::vector<IncomingRequest> batch;  // decoded from the read
        // Its requests are dispatched on this thread (inlineDispatch_, or
        // autoDispatch_ with nothing waiting for the pool).
        bool inlined = false;
        std::uint32_t frames = 0;  // counted once for the read
    };
    void handleFrame(ReadPass& pass, const Protocol::FrameHeader& h, const Zul::Byte* body, std::size_t size);
    void handleReply(const Zul::Byte* body, std::size_t size);
    void startWrite();
    void onWritten(const std::error_code& ec, std::size_t n);
    // The reactor holds back the next write of a caller's stream while the
    // stream still grows (see ConnectionWrite.cpp): looks once more, or
    // writes what is pending. Reactor only, writing_ held.
    void coalesceWrite();
    // Holds the next write back (coalescing_) and has the reactor look at
    // the stream, unless a look is under way. REQUIRES: mutex_, writing_.
    void startLooksLocked();
    // A caller that streams writes the stream itself once it holds
    // kCoalesceBytes while the reactor holds the write back. REQUIRES: mutex_.
    bool mayWriteStreamLocked() const;
    void writeStreamLocked(std::unique_lock<std::mutex>& lock);
    void armWatchdog(std::chrono::steady_clock::time_point deadline);
    void onWatchdog();
    // Withdraws the deadline entered in the reactor's WatchdogQueue.
    void disarmWatchdog();
    void startHeartbeats();
    // Has the system probe an accepted connection's silent client
    // (Zul.Connection.KeepAlive). Reactor only.
    void watchClientLiveness();
    // Sends a heartbeat when one is due; false when the peer has not been
    // heard for too long and the connection was closed. Lowers `next` to
    // the time of the next check.
    bool checkHeartbeat(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& next);
    // Starts the write deadline over what the socket holds unacknowledged
    // once nothing is left to write: a peer that stops reading may leave
    // every byte written in the system's send queue, where no write of
    // ours waits. Reactor only.
    void watchSendQueue();
    // The check of that deadline: stops watching once the queue is empty,
    // moves the deadline while the peer acknowledges, closes the
    // connection when it has not for Zul.Connection.WriteTimeout (false).
    // Lowers `next` to the time of the next check.
    bool checkSendQueue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& next);
    // The bytes in the socket's send queue (sent and not acknowledged, or
    // not sent yet); -1 when the system cannot tell. Reactor only.
    int sendQueued();
    void maybeSayGoodbye();
    void finish(const Zul::LocalException* ex, bool warn);

    // Posts watchSendQueue unless it is posted or watching already.
    // REQUIRES: mutex_ held.
    void watchSendQueueLocked();

    // Any thread.
    // `requests` is how many oneway or batched requests a oneway frame
    // carries, for the report of what a closed connection could not send.
    void queueLocked(std::unique_lock<std::mutex>& lock, Zul::ByteSeq&& frame, bool oneway, std::int32_t requests = 1);
    // Accounts for `size` bytes just appended to pending_ and has them
    // written (now, through the reactor, or when the cork ends).
    // REQUIRES: mutex_.
    void queuedLocked(std::size_t size, bool oneway, std::int32_t requests);
    // Room for `size` more bytes at the end of pending_; returns where they
    // go. An empty pending_ takes this thread's spare buffer. REQUIRES: mutex_.
    Zul::Byte* growPendingLocked(std::size_t size);
    // Forgets the oneway frames written in full. REQUIRES: mutex_.
    void noteWrittenLocked(std::size_t n);
    // Gives back the write-side buffers when nothing is queued or being
    // written, so that an idle connection holds none. Reactor only;
    // REQUIRES: mutex_.
    void releaseIdleBuffersLocked();
    // Counts (Zul::RuntimeStats::onewaysUnsent) and warns of the oneway
    // requests queued but never written, and of the `unflushedBatch`
    // requests of a batch never sent, once, when the connection ends.
    // Reactor only.
    void reportUnsent(const Zul::LocalException* ex, std::int32_t unflushedBatch);
    // Tells each UnsentNotice how many of its requests the closed
    // connection never wrote, `failure` being why. Reactor only, after
    // finish() emptied the buffers.
    void tellUnsent(const Zul::LocalException& failure);
    // One more request with `unsent` is in the batch. REQUIRES: mutex_.
    void noteBatchedUnsentLocked(Zul::UnsentNotice* unsent);
    // The oneway requests just queued, the last `requests` of
    // onewaysQueued_, came from `unsent`. REQUIRES: mutex_.
    void noteQueuedUnsentLocked(Zul::UnsentNotice* unsent, std::uint32_t requests);
    // The batch whose notices' runs are `batched` was just queued as a
    // frame of `requests` requests: the runs join those queued, and
    // `batched` is emptied. REQUIRES: mutex_ and unsentRuns_.
    void queuedBatchUnsentLocked(std::vector<UnsentRun>& batched, std::int32_t requests);
    void raiseFailureLocked() const;
    // Raises MemoryLimitException for a request frame above
    // Zul.MessageSizeMax.
    void checkRequestSize(std::size_t frameSize) const;
    // Takes the unsent request of `waiter` out of pending_; true when it did.
    bool dropUnsentLocked(const ReplyWaiter& waiter);
    // A caller's oneway request, not under a cork, may be written at once
    // by the caller: false while a write is under way (the request joins
    // the caller's stream) or when it follows the last one too closely.
    // REQUIRES: mutex_.
    bool loneOnewayLocked();
    // Writes `frame` on the caller's thread when nothing else is queued or
    // in flight, with mutex_ released during the system call; what does not
    // go at once is queued for the reactor. False (nothing done) when
    // another write is under way. `oneway`: the frame carries one oneway
    // request, counted for the report of what a closed connection could
    // not send. REQUIRES: `lock` holds mutex_.
    bool writeDirectLocked(std::unique_lock<std::mutex>& lock, Zul::ByteSeq& frame, bool oneway);
    // The caller's part of a write on its own thread (a direct write or an
    // uncork; writing_ is set): sends `frame` without blocking, with mutex_
    // released during the system call, and counts what went. Returns the
    // bytes sent. REQUIRES: `lock` holds mutex_.
    std::size_t sendOnCallerLocked(std::unique_lock<std::mutex>& lock, const Zul::ByteSeq& frame);
    // The caller's write of all of pending_ (writing_ is set): sends it as
    // sendOnCallerLocked does, leaves what did not go in pending_, and
    // returns the written buffer. REQUIRES: `lock` holds mutex_.
    Zul::ByteSeq sendPendingOnCallerLocked(std::unique_lock<std::mutex>& lock);
    // Puts what `sent` left of `frame` in front of what others queued
    // meanwhile. REQUIRES: mutex_.
    void keepUnsentLocked(const Zul::ByteSeq& frame, std::size_t sent);
    // Ends the caller's write: hands what is left to the reactor, or a
    // close deferred during the write, or clears writing_. REQUIRES: mutex_.
    void endCallerWriteLocked();
    // A cork holds this connection's bytes back: let them go through the
    // reactor now. REQUIRES: mutex_.
    void releaseCorkLocked();
    // Dispatches the requests of one read on this (I/O) thread, under a
    // cork, for an adapter that dispatches on its I/O threads.
    void dispatchInline(std::vector<IncomingRequest>& requests);
    void closeSocket();
    // What finish() leaves until a caller's write in flight is over: the
    // senders' notices, the waiting replies' failures and the report of
    // what was never written all need to know what that write sent.
    struct EndAfterCallerWrite {
        std::unique_ptr<Zul::LocalException> failure;
        std::vector<ReplyWaiterPtr> waiters;
        std::uint64_t handed = 0;
        std::unique_ptr<Zul::LocalException> reported;  // finish()'s `ex`, null for a plain close
        std::int32_t unflushedBatch = 0;
    };
    // Tells the senders what they lost, then fails the waiting replies
    // (a sender that also waits for a reply knows by then which of its
    // requests were never written).
    void endWithSenders(const Zul::LocalException& failure, const std::vector<ReplyWaiterPtr>& waiters,
                        std::uint64_t handed);
    // On the reactor, posted by the caller whose write finish() waited
    // for: the rest of finish(), then the socket's close. (A reactor that
    // stops before it runs leaves that to the destructor.)
    void endAfterCallerWrite();
    // Gives `buffer` a kept write buffer of at least `size` bytes when
    // there is one with more room than it has.
    static void takeSpareBuffer(Zul::ByteSeq& buffer, std::size_t size) noexcept;
    // The batch's buffer, made when there is none. A wait for room may let
    // the reactor give an empty one back: fetch it again after one.
    // REQUIRES: mutex_.
    Zul::ByteSeq& batchLocked();
    // Waits while a caller writes a request into the batch. REQUIRES: `lock`
    // holds mutex_.
    void waitForBatchLocked(std::unique_lock<std::mutex>& lock);
    // Room for a request body of `size` bytes at the end of the batch, which
    // counts the request: the batch so far is sent first when the request
    // would take it past its bound, waiting for room in the outgoing buffer
    // when `wait`; without `wait` null, nothing changed, when that batch
    // does not fit. REQUIRES: `lock` holds mutex_, the batch is not taken.
    Zul::Byte* growBatchLocked(std::unique_lock<std::mutex>& lock, std::size_t size, bool wait);
    // trySendParts for a batched request. REQUIRES: `lock` holds mutex_.
    bool tryAddBatchPartsLocked(std::unique_lock<std::mutex>& lock, const Protocol::RequestParts& parts,
                                const SpaceCallback& onSpace, Zul::UnsentNotice* unsent);
    // Moves the batch to the outgoing buffer. With `wait` false and the
    // buffer full, leaves the batch in place and returns false.
    bool flushBatchLocked(std::unique_lock<std::mutex>& lock, bool wait = true);
    // The batch as one frame, emptied here; `requests` its count.
    // REQUIRES: mutex_ held and a batch of at least one request.
    Zul::ByteSeq takeBatchFrameLocked(std::int32_t& requests);
    bool fullLocked(std::size_t adding) const;
    // Hands the space callbacks to the caller once the buffer has room or
    // the connection failed. REQUIRES: mutex_ held.
    std::vector<SpaceCallback> takeSpaceWaitersLocked();
    // Keeps `onSpace` for the time the buffer has room. REQUIRES: mutex_ held.
    void keepSpaceWaiterLocked(SpaceCallback onSpace);
    static void runSpaceWaiters(std::vector<SpaceCallback>& waiters);
    // Waits on spaceCond_, made on the first wait: only a connection whose
    // callers ever wait (for room, for the batch) has one. REQUIRES: `lock`
    // holds mutex_.
    void waitForSpaceLocked(std::unique_lock<std::mutex>& lock);
    // Wakes whoever waits on spaceCond_. REQUIRES: mutex_ held (spaceCond_
    // is made under it).
    void notifySpaceLocked() {
        if (spaceCond_) spaceCond_->notify_all();
    }
    void post(void (ConnectionI::*method)());
    // Hands the requests of one read to the dispatch pool and empties
    // `requests`; false when reading must wait until the pool has taken
    // them (the dispatch queue is full: armRead then waits for the drain).
    bool enqueueDispatch(std::vector<IncomingRequest>& requests);
    void drainDispatch();
    // On the reactor: reading goes on after the dispatch queue made room,
    // with the deadline of a partial frame started again.
    void resumeRead();
    void dispatchOne(IncomingRequest& request, ObjectAdapterI::ServantCache* cache = nullptr);
    void sendReply(Zul::ByteSeq&& frame);
    // A heartbeat to the peer from any thread, while this connection's
    // servant holds its reading (ReactorWatch relieved its thread).
    void sendKeepAlive();

    const InstancePtr instance_;
    const RuntimeSettings& settings_;
    ObjectAdapterIPtr adapter_;
    // The key's text (an accepted connection has none): in place when it
    // fits, as one numeric endpoint's does ("tcp://255.255.255.255:65535"),
    // else in a block of its own. Size and text fill 32 bytes.
    static constexpr std::size_t kKeyInPlace = 28;
    std::uint32_t keySize_ = 0;
    char keyInPlace_[kKeyInPlace];
    std::unique_ptr<char[]> keyElsewhere_;

    // The reactor's own executor: one thread at a time runs a reactor's
    // handlers (its I/O thread, or a stand-in while a servant holds it, see
    // ReactorWatch), so no strand of its own is needed (it cost each idle
    // connection some 150 bytes in three blocks). What
    // one handler posts runs in the order posted, but after the socket
    // events the reactor had already taken from the system: a handler
    // whose next step must come before a read posts that read after it
    // (start() does so for an accepted connection's validation).
    asio::io_context::executor_type executor_;
    StreamSocket stream_;
    // The reactor's one timer for its connections' deadlines, in place of
    // a timer and an armed wait of each connection's own.
    WatchdogQueue& watchdogs_;
    Protocol::FrameReader reader_;
    HandOverGate handOvers_;  // this connection's reads whose hand-overs have not all run
    // Packed into the bytes left after the gate above.
    const bool incoming_;
    const bool inlineDispatch_ = false;  // the adapter dispatches on its I/O threads
    const bool autoDispatch_ = false;    // ... while nothing waits for the pool (Dispatch = auto)
    // On the reactor, after a read was dispatched: true when reading must
    // wait for the pending hand-overs (handOverDone then resumes it).
    bool holdForHandOvers();

    // What an outgoing connection needs only while it is being made: from
    // start() until it is validated or has failed, in one block that the
    // reactor makes and frees (a numeric endpoint needs nothing more).
    // Reactor only.
    struct ConnectState {
        // The endpoint being connected to: the key's entry `index`, read
        // from the key when its turn comes, so that no list of endpoints is
        // kept.
        Endpoint endpoint;
        std::size_t index = 0;
        std::unique_ptr<asio::ip::tcp::resolver> resolver;
        // Its addresses: the numeric one, or what its host name resolved to.
        asio::ip::tcp::endpoint address;
        std::vector<asio::ip::tcp::endpoint> resolved;
        std::size_t addressCount = 0;
        std::size_t addressIndex = 0;  // the address being connected to
        unsigned attempt = 0;          // the async connect whose completion counts
        bool connecting = false;       // a connect is under way
        bool ownTimeout = false;       // the bound is the endpoint's, not Zul.Connection.ConnectTimeout
        int timeoutMs = 0;             // the bound of the whole connect
        std::unique_ptr<Zul::LocalException> error;
        std::chrono::steady_clock::time_point deadline{};
        std::chrono::steady_clock::time_point startedAt{};

        const asio::ip::tcp::endpoint& addressAt(std::size_t k) const {
            return resolved.empty() ? address : resolved[k];
        }
    };
    std::unique_ptr<ConnectState> connect_;

    // Reactor only.
    bool readArmed_ = false;
    // A servant of this connection held the I/O thread past
    // Zul.ThreadPool.IO.ServantLimit, so its requests go to the pool now.
    bool servantBlocked_ = false;
    // A read's requests are being dispatched under Dispatch = auto. A
    // stand-in that runs this connection's handlers meanwhile
    // (ReactorWatch) arms no read and times out no partial frame: the read
    // in progress does both once its servants are done.
    bool servantHolding_ = false;
    bool watchdogArmed_ = false;
    bool heartbeating_ = false;
    bool finished_ = false;
    bool shutdownDone_ = false;
    bool watchingSendQueue_ = false;  // writeDeadline_ bounds the socket's send queue (watchSendQueue)
    // What the next read takes at most, in 4 KiB (0: a whole chunk).
    std::uint8_t nextReadMax4K_ = 0;
    std::uint16_t coalesceTurns_ = 0;  // the turns of coalesceWrite since the looks began
    // What the heartbeat check saw last of the kernel's send queue (bytes;
    // the system reports it in an int), and the bytes written to the socket
    // (writtenTotal_) by then, below.
    std::uint32_t lastSendQueue_ = 0;
    std::chrono::steady_clock::time_point watchdogAt_{};
    std::chrono::steady_clock::time_point writeDeadline_{};
    std::chrono::steady_clock::time_point readDeadline_{};
    std::chrono::steady_clock::time_point closeDeadline_{};
    std::chrono::steady_clock::time_point lastRead_{};
    std::chrono::steady_clock::time_point lastBeat_{};
    std::uint64_t writtenAtCheck_ = 0;
    // The bytes acknowledged by the peer when the send queue was last
    // looked at (written minus sendQueued), while watchingSendQueue_.
    std::int64_t acknowledgedSeen_ = 0;
    std::size_t inflightPos_ = 0;
    // While the reactor holds a stream's write back: where pending_ begins
    // in the stream, and queuedMark_ at its last look.
    std::uint64_t coalesceBase_ = 0;
    std::uint64_t coalesceSeen_ = 0;
    Zul::ByteSeq inflight_;

    mutable std::mutex mutex_;
    std::unique_ptr<std::condition_variable> spaceCond_;  // see waitForSpaceLocked
    // The space callbacks kept while the buffer is full; made with the
    // first one and given back when they are taken.
    std::unique_ptr<std::vector<SpaceCallback>> spaceWaiters_;
    // The small fields that mutex_ guards come first, packed together (an
    // idle connection's size is what a thousand idle subscribers cost).
    State state_ = State::Connecting;
    std::int32_t nextRequestId_ = 1;
    std::int32_t batchCount_ = 0;
    int fd_ = -1;  // the socket's descriptor while it may be written directly
    bool gracefulFailure_ = false;
    bool onewaysSent_ = false;
    bool writing_ = false;  // a write is scheduled or in flight
    bool goodbyeQueued_ = false;
    // Closed gracefully while still connecting: what is queued goes once
    // the server has validated the connection, then the goodbye.
    bool closeWhenValidated_ = false;
    bool secure_ = false;
    bool endsKnown_ = false;         // ends_ is set
    bool directWriting_ = false;     // a caller is inside a direct write
    bool closeDeferred_ = false;     // finish() left the close to that caller
    bool corked_ = false;            // a WriteCork holds pending_ back (writing_ is set)
    bool batchTaken_ = false;        // a caller writes a request into the batch (takeBatch)
    bool sendQueueWatched_ = false;  // watchSendQueue is posted or watching: writers need not post it
    // A caller's oneway request (not a cork's) was queued behind the write
    // in flight: the reactor may hold the next write back while they come.
    bool streamQueued_ = false;
    // writing_ is held by the reactor's looks at a stream, with nothing in
    // flight: a caller of the stream may write it (writeStreamLocked).
    bool coalescing_ = false;
    bool lookLive_ = false;  // a coalesceWrite is posted or running
    // Written under mutex_, read by the reactor's coalesceWrite without it:
    // queuedTotal_, and whether a frame that must not wait (anything but a
    // oneway request) was queued since the last write began.
    std::atomic<bool> writeNow_{false};
    std::atomic<std::uint64_t> queuedMark_{0};
    // Not under mutex_ (any thread, relaxed), only packed here: how long
    // the last synchronous twoway request took, in microseconds.
    std::atomic<std::int32_t> lastReplyMicros_{0};
    std::unique_ptr<Zul::LocalException> failure_;
    std::unique_ptr<EndAfterCallerWrite> endAfterCallerWrite_;  // set by finish() with closeDeferred_
    std::chrono::steady_clock::time_point lastOneway_{};        // when the last oneway request was sent
    std::size_t bufferedBytes_ = 0;                             // pending_ plus what is left of the write in flight
    Zul::ByteSeq pending_;
    std::uint64_t queuedTotal_ = 0;   // stream offset after pending_
    std::uint64_t handedTotal_ = 0;   // stream offset handed to the socket
    std::uint64_t writtenTotal_ = 0;  // stream offset written to the socket
    // The oneway frames queued and not yet written in full: stream offset
    // of their end and onewaysQueued_ once they were queued (so the
    // requests up to and including them), oldest first. Allocated
    // with the first oneway frame; given back when the connection idles.
    // Its ring starts with one slot: a connection that carries a request
    // now and then (an idle subscriber's) records one at a time.
    ZulUtil::RingQueue<std::pair<std::uint64_t, std::uint64_t>, 1> unwrittenOneways_;
    // Oneway and batched requests entered in unwrittenOneways_, and of
    // those the ones written in full: a request's place in this count is
    // what the runs of UnsentNotices refer to.
    std::uint64_t onewaysQueued_ = 0;
    std::uint64_t onewaysWritten_ = 0;
    // Made with the first request handed over with a notice, and given
    // back when the connection idles.
    std::unique_ptr<UnsentRuns> unsentRuns_;
    // The twoway requests waiting for their reply, by request id: made with
    // the first twoway request, so that a connection that only carries
    // oneway requests (a subscriber's) holds no table.
    using ReplyWaiterMap = std::unordered_map<std::int32_t, ReplyWaiterPtr>;
    std::unique_ptr<ReplyWaiterMap> waiters_;
    // The batch of an outgoing connection's batched requests: made with
    // the first of them, given back with the write buffers once it has
    // been sent and the connection idles (batchLocked makes it).
    std::unique_ptr<Zul::ByteSeq> batch_;
    // The socket's ends once connected (an outgoing connection describes
    // itself by its endpoints before): the connection's description and
    // remote address are made from them when asked for.
    SocketEnds ends_;
    std::unique_ptr<const std::string> peerSubject_;  // of a verified TLS peer; null on a plain socket

    // The requests read and waiting for the dispatch pool. Only an
    // incoming connection has them (an outgoing one takes no requests),
    // made with it: the pool's tasks and the reactor share them for the
    // connection's life.
    const std::unique_ptr<DispatchQueue> dispatch_;
};

}  // namespace ZulInternal
