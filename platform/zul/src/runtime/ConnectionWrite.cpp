// ConnectionI, the write path. Every frame is appended to pending_ under
// mutex_ (queueLocked, or trySendParts writing a request in place), and
// whoever holds writing_ writes it; writing_ is what makes one writer at a
// time, in one of three regimes:
//
// - the caller's thread (writeDirectLocked): a twoway request, or a lone
//   oneway request on an idle connection, is sent at once with a
//   non-blocking send, mutex_ released during the call; what does not go
//   is left in pending_ for the reactor. directWriting_ tells finish() to
//   leave the descriptor to that caller (closeDeferred_), and the notices
//   of what was never written until its send has been counted.
// - a cork (WriteCork, corked_): oneway requests queued while a cork is in
//   place on this thread are held back, and the end of the cork writes
//   each held connection once, on the cork's thread or on the connection's
//   own reactor (uncork, through the same caller-side send).
// - the reactor (startWrite / onWritten on the reactor): everything queued
//   meanwhile leaves in one asynchronous write, the buffers swapped so that
//   a burst keeps its capacity; a write without progress for
//   Zul.Connection.WriteTimeout closes the connection. When callers queued
//   oneway requests behind a write that went at once (a caller streaming
//   them), the reactor holds the next write back while the stream grows
//   (coalesceWrite): it turns after its other work, looks at the stream
//   every few turns, and writes once a look finds nothing new,
//   kCoalesceBytes pending, or a frame that must not wait. So a stream leaves in writes of tens of kilobytes rather
//   than one per turn of the reactor, which the peer then reads in as few reads; its last requests leave one look after
//   the caller stops, with no timer. While the reactor holds the write back (coalescing_), the caller whose request
//   brings kCoalesceBytes pending writes them itself, like a direct write (writeStreamLocked), and hands the looks back
//   to the reactor.
//
// Whichever regime wrote last, what the socket took may sit in its send
// queue unacknowledged: once nothing is left to write, the same deadline
// watches that queue (watchSendQueue, ConnectionDeadlines.cpp), so that a
// peer that stops reading is found however little was sent to it.
//
// Bounds: bufferedBytes_ (pending_ plus what the socket has not taken) is
// capped by Zul.Connection.BufferMax; a full buffer waits (policy "wait"),
// fails (policy "fail") or, for the never-waiting forms, keeps a space
// callback that runs once half of it is free or the connection failed.
// The oneway frames not yet written in full are remembered (offset and
// count) so that a closed connection can say how many never left, and to
// whom: the requests handed over with an UnsentNotice are remembered in
// runs, one handle per run of one sender's consecutive requests.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/Connection.h"

namespace ZulInternal {

using Clock = std::chrono::steady_clock;
using namespace Protocol;

namespace {

// The slots of the ring of unwritten oneway frames that a connection keeps
// once they are written; more, left by a burst, are given back.
constexpr std::size_t kKeepOnewaySlots = 64;
// Oneway requests less than this apart count as a stream, coalesced by the
// reactor rather than written one system call each by their callers.
constexpr std::chrono::microseconds kOnewayBurstGap(20);
// A stream's write is held back (coalesceWrite) until this much is pending,
// and for at most kCoalesceTurnsMax turns of the reactor, of which every
// kCoalesceTurnsPerLook-th looks at the stream.
constexpr std::size_t kCoalesceBytes = 64 * 1024;
constexpr std::uint16_t kCoalesceTurnsMax = 512;
constexpr std::uint16_t kCoalesceTurnsPerLook = 4;

// A write buffer that each thread keeps between writes, so that the next
// burst of requests it queues on an idle connection starts in a buffer of
// the right size instead of growing one from nothing; the buffer goes back
// to a thread when its bytes are written. Kept only up to kSpareMax bytes:
// enough for what one read of a publisher (up to 1 MiB) queues on one
// subscriber's connection, which would otherwise regrow its buffer, copy
// and fault in fresh pages on every read. A few more, of kSharedBytesMax
// bytes together, wait in a shared stock, for a thread that queues
// requests on connections whose bytes other threads write (its buffers go
// with them: a slow subscriber's rest is written by its own reactor).
constexpr std::size_t kSpareMax = 2 * 1024 * 1024;
constexpr std::size_t kSharedBytesMax = 4 * 1024 * 1024;
constexpr std::size_t kSharedSpares = 8;
[[gnu::tls_model("initial-exec")]] thread_local Zul::ByteSeq tSpareWriteBuffer;  // as tCork in WriteCork.cpp

struct SharedSpares {
    std::mutex mutex;
    Zul::ByteSeq buffers[kSharedSpares];
    std::size_t count = 0;
    std::size_t bytes = 0;  // the capacity of the buffers held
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
    if (buffer.capacity() > tSpareWriteBuffer.capacity()) buffer.swap(tSpareWriteBuffer);  // the smaller one goes on
    if (buffer.capacity() > 0) {
        SharedSpares& shared = sharedSpares();
        std::lock_guard lock(shared.mutex);
        if (shared.count < kSharedSpares && shared.bytes + buffer.capacity() <= kSharedBytesMax) {
            shared.bytes += buffer.capacity();
            shared.buffers[shared.count++].swap(buffer);
        }
    }
    Zul::ByteSeq().swap(buffer);
}

void takeSpare(Zul::ByteSeq& buffer, std::size_t size) noexcept {
    if (tSpareWriteBuffer.capacity() < size) {
        SharedSpares& shared = sharedSpares();
        std::lock_guard lock(shared.mutex);
        if (shared.count > 0) {
            // The thread's own smaller one, if any, is freed.
            Zul::ByteSeq taken;
            taken.swap(shared.buffers[--shared.count]);
            shared.bytes -= taken.capacity();
            tSpareWriteBuffer.swap(taken);
        }
    }
    if (tSpareWriteBuffer.capacity() >= size && tSpareWriteBuffer.capacity() > buffer.capacity())
        buffer.swap(tSpareWriteBuffer);
}

}  // namespace

void ConnectionI::takeSpareBuffer(Zul::ByteSeq& buffer, std::size_t size) noexcept { takeSpare(buffer, size); }

void ConnectionI::queueLocked(std::unique_lock<std::mutex>&, Zul::ByteSeq&& frame, bool oneway, std::int32_t requests) {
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
    queuedMark_.store(queuedTotal_, std::memory_order_relaxed);
    if (!oneway) writeNow_.store(true, std::memory_order_relaxed);
    if (oneway) {
        onewaysQueued_ += static_cast<std::uint64_t>(requests);
        unwrittenOneways_.emplace_back(queuedTotal_, onewaysQueued_);
    }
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
        Zul::ByteSeq frame = sendPendingOnCallerLocked(lock);
        if (state_ != State::Closed) spaceWaiters = takeSpaceWaitersLocked();
        recycleBuffer(frame);
        endCallerWriteLocked();
        notifySpaceLocked();
    }
    runSpaceWaiters(spaceWaiters);
}

void ConnectionI::noteWrittenLocked(std::size_t n) {
    writtenTotal_ += n;
    // The frames written in full are a prefix of the ring (their ends grow):
    // found by halving, and taken out at once, so that the reactor holds
    // mutex_ briefly after a write of thousands of requests.
    std::size_t lo = 0;
    std::size_t hi = unwrittenOneways_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (unwrittenOneways_[mid].first <= writtenTotal_) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo > 0) {
        onewaysWritten_ = unwrittenOneways_[lo - 1].second;
        unwrittenOneways_.pop_front(lo);
    }
    // What a burst made the ring grow to goes once it is written.
    if (unwrittenOneways_.empty() && unwrittenOneways_.capacity() > kKeepOnewaySlots) unwrittenOneways_.release();
    if (unsentRuns_) {
        UnsentRunQueue& runs = unsentRuns_->queued;
        while (!runs.empty() && runs.front().end <= onewaysWritten_) runs.pop_front();
        if (runs.empty() && runs.capacity() > kKeepOnewaySlots) runs.release();
    }
}

void ConnectionI::noteQueuedUnsentLocked(Zul::UnsentNotice* unsent, std::uint32_t requests) {
    if (!unsentRuns_) unsentRuns_ = std::make_unique<UnsentRuns>();
    UnsentRunQueue& runs = unsentRuns_->queued;
    if (!runs.empty() && runs.back().notice.get() == unsent && runs.back().end + requests == onewaysQueued_) {
        runs.back().end = onewaysQueued_;
        runs.back().requests += requests;
        return;
    }
    runs.emplace_back(UnsentRun{onewaysQueued_, requests, Zul::UnsentNoticePtr(unsent)});
}

void ConnectionI::noteBatchedUnsentLocked(Zul::UnsentNotice* unsent) {
    if (!unsentRuns_) unsentRuns_ = std::make_unique<UnsentRuns>();
    std::vector<UnsentRun>& runs = unsentRuns_->batched;
    const auto place = static_cast<std::uint64_t>(batchCount_);  // this request is the last of the batch
    if (!runs.empty() && runs.back().notice.get() == unsent && runs.back().end + 1 == place) {
        runs.back().end = place;
        ++runs.back().requests;
        return;
    }
    runs.push_back(UnsentRun{place, 1, Zul::UnsentNoticePtr(unsent)});
}

void ConnectionI::queuedBatchUnsentLocked(std::vector<UnsentRun>& batched, std::int32_t requests) {
    if (batched.empty()) return;
    // The batch's requests are the last `requests` queued: a run's place
    // in the batch becomes its place among all of them.
    const std::uint64_t first = onewaysQueued_ - static_cast<std::uint64_t>(requests);
    UnsentRunQueue& runs = unsentRuns_->queued;
    for (UnsentRun& run : batched) {
        run.end += first;
        if (!runs.empty() && runs.back().notice == run.notice && runs.back().end + run.requests == run.end) {
            runs.back().end = run.end;
            runs.back().requests += run.requests;
        } else {
            runs.emplace_back(std::move(run));
        }
    }
    batched.clear();
}

void ConnectionI::releaseIdleBuffersLocked() {
    if (writing_ || directWriting_ || !pending_.empty() || !unwrittenOneways_.empty()) return;
    unwrittenOneways_.release();
    if (unsentRuns_ && unsentRuns_->batched.empty()) unsentRuns_.reset();
    Zul::ByteSeq().swap(pending_);
    Zul::ByteSeq().swap(inflight_);
    inflightPos_ = 0;
    if (batchCount_ == 0) batch_.reset();
}

void ConnectionI::startWrite() {
    if (finished_) return;
    const bool fresh = inflightPos_ >= inflight_.size();  // not the rest of a write that made progress
    if (fresh) {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            writing_ = false;
            return;
        }
        inflight_.clear();
        inflight_.swap(pending_);
        inflightPos_ = 0;
        handedTotal_ = queuedTotal_;
        streamQueued_ = false;
        writeNow_.store(false, std::memory_order_relaxed);
    }
    // While the send queue is watched, a new write keeps its deadline: that
    // the socket takes more is no sign that the peer reads (a heartbeat
    // would otherwise put it off forever); only what the peer acknowledges
    // moves it, or the progress of a write.
    if (!(fresh && watchingSendQueue_)) {
        writeDeadline_ = Clock::now() + std::chrono::milliseconds(settings_.writeTimeoutMs);
    }
    armWatchdog(writeDeadline_);
    stream_.asyncWriteSome(
        asio::buffer(inflight_.data() + inflightPos_, inflight_.size() - inflightPos_),
        asio::bind_executor(executor_, [self = ConnectionIPtr(this)](const std::error_code& ec, std::size_t n) {
            self->onWritten(ec, n);
        }));
}

void ConnectionI::onWritten(const std::error_code& ec, std::size_t n) {
    if (finished_) return;
    if (ec) {
        const auto ex = lostFor(ec);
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
        notifySpaceLocked();
        if (inflightPos_ >= inflight_.size()) {
            inflightPos_ = 0;
            if (pending_.empty()) {
                // Keep no buffer while idle: both go to this thread's spare.
                recycleBuffer(inflight_);
                recycleBuffer(pending_);
                writing_ = false;
                more = false;
                sayGoodbyeDone = goodbyeQueued_;
                watchSendQueueLocked();
            } else if (streamQueued_ && n == inflight_.size() && pending_.size() < kCoalesceBytes &&
                       state_ == State::Active && !writeNow_.load(std::memory_order_relaxed)) {
                // A caller streams oneway requests and the socket took the
                // whole write at once: let the stream grow before the next.
                inflight_.clear();
                more = false;
                startLooksLocked();  // writing_ stays true
            } else {
                // A burst goes on: the written buffer, with its capacity,
                // takes the requests queued while the next one is written.
                inflight_.clear();
                inflight_.swap(pending_);
                handedTotal_ = queuedTotal_;
                streamQueued_ = false;
                writeNow_.store(false, std::memory_order_relaxed);
            }
        }
    }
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

void ConnectionI::startLooksLocked() {
    coalescing_ = true;
    if (lookLive_) return;  // the look under way goes on
    lookLive_ = true;
    coalesceBase_ = handedTotal_;
    coalesceSeen_ = queuedTotal_;
    coalesceTurns_ = 0;
    post(&ConnectionI::coalesceWrite);
}

void ConnectionI::coalesceWrite() {
    if (finished_) return;
    // Between two looks the reactor only turns: a look reads the line the
    // streaming caller writes with every request, which costs it a miss.
    if (++coalesceTurns_ % kCoalesceTurnsPerLook != 0) {
        post(&ConnectionI::coalesceWrite);
        return;
    }
    // No lock while the stream grows: the caller that streams holds mutex_
    // most of the time, and a look must neither make it wait nor wait for it.
    const std::uint64_t mark = queuedMark_.load(std::memory_order_relaxed);
    const bool grows =
        mark != coalesceSeen_ && !writeNow_.load(std::memory_order_relaxed) && coalesceTurns_ < kCoalesceTurnsMax;
    coalesceSeen_ = mark;
    if (grows && mark - coalesceBase_ < kCoalesceBytes) {
        post(&ConnectionI::coalesceWrite);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (!coalescing_) {
            // A caller writes the stream right now; it looks again after.
            lookLive_ = false;
            return;
        }
        if (grows && pending_.size() < kCoalesceBytes && state_ == State::Active) {
            coalesceBase_ = handedTotal_;  // the caller wrote what came before
            post(&ConnectionI::coalesceWrite);
            return;
        }
        coalescing_ = false;
        lookLive_ = false;
    }
    startWrite();
}

bool ConnectionI::mayWriteStreamLocked() const {
    return coalescing_ && pending_.size() >= kCoalesceBytes && state_ == State::Active && fd_ >= 0 && !spaceWaiters_;
}

void ConnectionI::writeStreamLocked(std::unique_lock<std::mutex>& lock) {
    // The stream's bytes go from the thread that wrote them, whose cache
    // holds them, rather than from the reactor's, which would read each line
    // from this thread's and hand it back to be written again.
    coalescing_ = false;  // this thread holds the write now
    Zul::ByteSeq frame = sendPendingOnCallerLocked(lock);
    notifySpaceLocked();
    if (pending_.empty()) {
        frame.clear();
        pending_.swap(frame);  // the stream goes on in the buffer this thread keeps warm
    } else {
        recycleBuffer(frame);
    }
    if (!closeDeferred_ && state_ == State::Active && pending_.empty()) {
        startLooksLocked();
    } else {
        endCallerWriteLocked();
    }
}

Zul::ByteSeq ConnectionI::sendPendingOnCallerLocked(std::unique_lock<std::mutex>& lock) {
    Zul::ByteSeq frame;
    frame.swap(pending_);
    handedTotal_ = queuedTotal_;
    const std::size_t sent = sendOnCallerLocked(lock, frame);
    if (state_ != State::Closed) {
        bufferedBytes_ -= sent;
        keepUnsentLocked(frame, sent);
    }
    return frame;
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

void ConnectionI::waitForSpaceLocked(std::unique_lock<std::mutex>& lock) {
    if (!spaceCond_) spaceCond_ = std::make_unique<std::condition_variable>();
    spaceCond_->wait(lock);
}

std::vector<ConnectionI::SpaceCallback> ConnectionI::takeSpaceWaitersLocked() {
    std::vector<SpaceCallback> result;
    if (spaceWaiters_ && (failure_ || bufferedBytes_ <= settings_.outgoingBufferMax / 2)) {
        result.swap(*spaceWaiters_);
        spaceWaiters_.reset();
    }
    return result;
}

void ConnectionI::keepSpaceWaiterLocked(SpaceCallback onSpace) {
    if (!spaceWaiters_) spaceWaiters_ = std::make_unique<std::vector<SpaceCallback>>();
    spaceWaiters_->push_back(std::move(onSpace));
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
            if (onSpace) keepSpaceWaiterLocked(std::move(onSpace));
            return false;
        }
    }
    // Nothing can be waited for below: the buffer had room a moment ago,
    // and sendRequest only waits while it is full.
    sendRequest(std::move(frame), waiter, false);
    return true;
}

void ConnectionI::checkRequestSize(std::size_t frameSize) const {
    if (frameSize > settings_.messageSizeMax) {
        throw Zul::MemoryLimitException(__FILE__, __LINE__,
                                        "request of " + std::to_string(frameSize) +
                                            " bytes exceeds Zul.MessageSizeMax (" +
                                            std::to_string(settings_.messageSizeMax) + " bytes); nothing was sent");
    }
}

bool ConnectionI::trySendParts(const RequestParts& parts, bool batch, const SpaceCallback& onSpace,
                               Zul::UnsentNotice* unsent) {
    const std::size_t frameSize = parts.frameSize();  // a batched request counts the same
    checkRequestSize(frameSize);
    std::unique_lock lock(mutex_);
    if (failure_) raiseFailureLocked();
    if (batch) return tryAddBatchPartsLocked(lock, parts, onSpace, unsent);
    if (fullLocked(frameSize)) {
        if (onSpace) keepSpaceWaiterLocked(onSpace);
        return false;
    }
    parts.writeFrame(growPendingLocked(frameSize));
    queuedLocked(frameSize, true, 1);
    if (unsent) noteQueuedUnsentLocked(unsent, 1);
    return true;
}

void ConnectionI::sendOneway(const RequestParts& parts) {
    const std::size_t size = parts.frameSize();
    checkRequestSize(size);
    std::unique_lock lock(mutex_);
    if (failure_) raiseFailureLocked();
    while (fullLocked(size)) {
        if (settings_.failWhenFull) throw Zul::SocketException(__FILE__, __LINE__, ENOBUFS);
        releaseCorkLocked();
        waitForSpaceLocked(lock);
        if (failure_) raiseFailureLocked();
    }
    if (!WriteCork::active() && loneOnewayLocked() && state_ == State::Active && fd_ >= 0 && pending_.empty()) {
        Zul::ByteSeq frame;
        takeSpare(frame, size);
        frame.resize(size);
        parts.writeFrame(frame.data());
        writeDirectLocked(lock, frame, true);  // cannot refuse: nothing is written or queued
        recycleBuffer(frame);
        return;
    }
    parts.writeFrame(growPendingLocked(size));
    queuedLocked(size, true, 1);
    if (mayWriteStreamLocked()) writeStreamLocked(lock);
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
        waitForSpaceLocked(lock);
        if (failure_) raiseFailureLocked();
    }
    if (waiter) {
        const std::int32_t id = nextRequestId_;
        nextRequestId_ = nextRequestId_ == 0x7fffffff ? 1 : nextRequestId_ + 1;
        patchInt32(frame, kHeaderSize, id);
        waiter->requestId = id;
        waiter->streamOffset = queuedTotal_;
        waiter->frameSize = frame.size();
        if (!waiters_) waiters_ = std::make_unique<ReplyWaiterMap>();
        (*waiters_)[id] = waiter;
        // The caller waits anyway: writing now saves a hand-over to the
        // reactor, which matters for round-trip latency.
        if (writeDirectLocked(lock, frame, false)) return;
    } else if (!WriteCork::active() && loneOnewayLocked()) {
        if (writeDirectLocked(lock, frame, true)) return;
    }
    queueLocked(lock, std::move(frame), waiter == nullptr);
    if (!waiter && mayWriteStreamLocked()) writeStreamLocked(lock);
}

bool ConnectionI::loneOnewayLocked() {
    // A oneway request on an idle connection leaves on the caller's thread,
    // which saves the hand-over to the reactor; the socket never blocks it
    // (what does not fit is queued for the reactor), and what others queue
    // meanwhile follows it. Requests that come in a quick succession go
    // through the reactor instead, which coalesces them into one system
    // call while it is busy writing. While a write is under way the request
    // is queued anyway, and reading the clock for it would cost a stream a
    // tenth of its time.
    if (writing_) {
        streamQueued_ = true;
        return false;
    }
    const Clock::time_point now = Clock::now();
    const bool burst = now - lastOneway_ < kOnewayBurstGap;
    lastOneway_ = now;
    return !burst;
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
        ++onewaysQueued_;
        unwrittenOneways_.emplace_back(queuedTotal_, onewaysQueued_);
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
        post(&ConnectionI::endAfterCallerWrite);
    } else if (!pending_.empty() && state_ != State::Closed) {
        post(&ConnectionI::startWrite);  // writing_ stays true
    } else {
        writing_ = false;
        watchSendQueueLocked();
    }
}

void ConnectionI::watchSendQueueLocked() {
    // At most one watch at a time: a stream of direct writes costs the
    // reactor one task per write deadline, not one per write.
    if (sendQueueWatched_ || writtenTotal_ == 0 || (state_ != State::Active && state_ != State::Closing)) return;
    sendQueueWatched_ = true;
    post(&ConnectionI::watchSendQueue);
}

void ConnectionI::abandonRequest(std::int32_t requestId) {
    {
        std::lock_guard lock(mutex_);
        if (!waiters_) return;
        auto p = waiters_->find(requestId);
        if (p == waiters_->end()) return;
        const ReplyWaiterPtr waiter = std::move(p->second);
        waiters_->erase(p);
        if (dropUnsentLocked(*waiter)) notifySpaceLocked();
    }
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
    queuedMark_.store(queuedTotal_, std::memory_order_relaxed);
    // The oneway frames queued behind it end that much earlier now.
    for (std::size_t i = unwrittenOneways_.size(); i > 0 && unwrittenOneways_[i - 1].first > at; --i) {
        unwrittenOneways_[i - 1].first -= size;
    }
    bufferedBytes_ -= size;
    for (auto& [id, other] : *waiters_) {
        if (other->streamOffset > at) other->streamOffset -= size;
    }
    return true;
}

}  // namespace ZulInternal
