// ConnectionI, the batch of an outgoing connection: the batched requests
// that callers add one by one and a flush sends as one BatchRequest frame.
//
// A caller writes its request straight at the end of the batch: takeBatch
// hands it the batch's buffer (batchTaken_ set, batch_ left empty), the
// caller marshals the request into it with no lock held, and returnBatch
// puts it back with the request counted or, when writing it failed,
// without it. The buffer's holder (batch_) is made with the first batched
// request and given back with the write buffers when the connection idles,
// so a connection that never batches holds none. Whoever else needs the batch meanwhile (another batched
// caller, a flush, a graceful close) waits on spaceCond_ until it is back;
// the holder only marshals, so that wait never depends on the peer.
// finish() never waits: it counts the batch as lost, and the holder drops
// the buffer when it returns it to a failed connection.
#include <Zul/Proxy.h>

#include <algorithm>
#include <cerrno>

#include "runtime/Connection.h"

namespace ZulInternal {

using namespace Protocol;

namespace {

// A new batch's buffer holds at least this much when a kept one does.
constexpr std::size_t kBatchStart = 16 * 1024;

// The largest batch: a request that would take it further goes into the
// next one.
std::size_t batchBound(const RuntimeSettings& settings) {
    return std::min(settings.batchAutoFlushSize, settings.messageSizeMax);
}

void startBatchFrame(Zul::ByteSeq& b) {
    writeHeader(b, MessageType::BatchRequest);
    putInt32(b, 0);  // the request count, patched when the batch is sent
}

}  // namespace

Zul::ByteSeq& ConnectionI::batchLocked() {
    if (!batch_) batch_ = std::make_unique<Zul::ByteSeq>();
    return *batch_;
}

void ConnectionI::waitForBatchLocked(std::unique_lock<std::mutex>& lock) {
    while (batchTaken_) waitForSpaceLocked(lock);
}

void ConnectionI::takeBatch(Zul::ByteSeq& out) {
    std::unique_lock lock(mutex_);
    waitForBatchLocked(lock);
    if (failure_) raiseFailureLocked();
    batchTaken_ = true;
    out.clear();
    if (batch_) out.swap(*batch_);
    if (out.empty()) {
        // A new batch starts in a kept buffer, which the last batch written
        // grew to its size, rather than growing one from nothing.
        if (out.capacity() < kBatchStart) takeSpareBuffer(out, kBatchStart);
        startBatchFrame(out);
    }
}

bool ConnectionI::returnBatch(Zul::ByteSeq& bytes, std::size_t requestStart, BatchReturn how, SpaceCallback onSpace) {
    std::unique_lock lock(mutex_);
    batchTaken_ = false;
    notifySpaceLocked();
    if (failure_) {
        // The connection ended while the request was written: finish()
        // counted the batch as lost.
        bytes.clear();
        if (how == BatchReturn::Withdraw) return false;
        raiseFailureLocked();
    }
    if (how == BatchReturn::Withdraw) {
        bytes.resize(batchCount_ > 0 ? requestStart : 0);
        batchLocked().swap(bytes);
        return false;
    }
    if (batchCount_ > 0 && bytes.size() > batchBound(settings_)) {
        // The batch so far leaves first; this request starts the next one.
        Zul::ByteSeq next;
        next.reserve(kHeaderSize + 4 + bytes.size() - requestStart);
        startBatchFrame(next);
        next.insert(next.end(), bytes.begin() + static_cast<std::ptrdiff_t>(requestStart), bytes.end());
        bytes.resize(requestStart);
        batchLocked().swap(bytes);
        if (!flushBatchLocked(lock, how == BatchReturn::Add)) {
            // Full: the request is not added.
            if (onSpace) keepSpaceWaiterLocked(std::move(onSpace));
            return false;
        }
        // Others may have batched requests while the flush waited for room.
        Zul::ByteSeq& batch = batchLocked();
        if (batch.empty()) {
            batch.swap(next);
        } else {
            batch.insert(batch.end(), next.begin() + kHeaderSize + 4, next.end());
        }
    } else {
        batchLocked().swap(bytes);
    }
    ++batchCount_;
    onewaysSent_ = true;
    return true;
}

void ConnectionI::addBatchRequest(std::span<const Zul::Byte> target, std::string_view operation,
                                  Zul::OperationMode mode, const Zul::Context& ctx, std::span<const Zul::Byte> params) {
    const std::size_t headSize = Zul::encodedRequestHeadSize(operation, ctx);
    const std::size_t size = target.size() + headSize + kEncapsHeaderSize + params.size();
    if (kHeaderSize + 4 + size > settings_.messageSizeMax) {
        throw Zul::MemoryLimitException(__FILE__, __LINE__,
                                        "request of " + std::to_string(kHeaderSize + 4 + size) +
                                            " bytes exceeds Zul.MessageSizeMax (" +
                                            std::to_string(settings_.messageSizeMax) + " bytes); nothing was sent");
    }
    std::unique_lock lock(mutex_);
    waitForBatchLocked(lock);
    if (failure_) raiseFailureLocked();
    Zul::Byte* p = growBatchLocked(lock, size, true);
    p = writeBytesTo(p, target.data(), target.size());
    Zul::writeRequestHead(p, operation, mode, ctx);
    p = writeInt32To(p + headSize, static_cast<std::int32_t>(kEncapsHeaderSize + params.size()));
    *p++ = kEncodingMajor;
    *p++ = kEncodingMinor;
    writeBytesTo(p, params.data(), params.size());
}

bool ConnectionI::tryAddBatchPartsLocked(std::unique_lock<std::mutex>& lock, const RequestParts& parts,
                                         const SpaceCallback& onSpace, Zul::UnsentNotice* unsent) {
    waitForBatchLocked(lock);
    if (failure_) raiseFailureLocked();
    Zul::Byte* p = growBatchLocked(lock, parts.bodySize(), false);
    if (!p) {
        if (onSpace) keepSpaceWaiterLocked(onSpace);
        return false;
    }
    parts.writeBody(p);
    if (unsent) noteBatchedUnsentLocked(unsent);
    return true;
}

Zul::Byte* ConnectionI::growBatchLocked(std::unique_lock<std::mutex>& lock, std::size_t size, bool wait) {
    if (batchCount_ > 0 && batchLocked().size() + size > batchBound(settings_)) {
        if (!flushBatchLocked(lock, wait)) return nullptr;
        // Another caller may have taken the batch while the flush waited
        // for room.
        waitForBatchLocked(lock);
        if (failure_) raiseFailureLocked();
    }
    Zul::ByteSeq& batch = batchLocked();
    if (batch.empty()) {
        if (batch.capacity() < kBatchStart) takeSpareBuffer(batch, kBatchStart);
        startBatchFrame(batch);
    }
    const std::size_t at = batch.size();
    if (batch.capacity() < at + size) batch.reserve(std::max(batch.capacity() * 2, at + size));
    batch.resize(at + size);
    ++batchCount_;
    onewaysSent_ = true;
    return batch.data() + at;
}

Zul::ByteSeq ConnectionI::takeBatchFrameLocked(std::int32_t& requests) {
    Zul::ByteSeq frame;
    frame.swap(batchLocked());
    patchInt32(frame, kHeaderSize, batchCount_);
    patchSize(frame, 0, frame.size());
    requests = batchCount_;
    batchCount_ = 0;
    return frame;
}

bool ConnectionI::flushBatchLocked(std::unique_lock<std::mutex>& lock, bool wait) {
    if (batchCount_ == 0) return true;
    if (!wait && fullLocked(batchLocked().size())) return false;
    std::int32_t requests = 0;
    Zul::ByteSeq frame = takeBatchFrameLocked(requests);
    // Others may batch while this waits for room: the runs of this batch's
    // notices go with its frame.
    std::vector<UnsentRun> batched;
    if (unsentRuns_) batched.swap(unsentRuns_->batched);
    while (bufferedBytes_ > 0 && bufferedBytes_ + frame.size() > settings_.outgoingBufferMax) {
        if (settings_.failWhenFull) {
            throw Zul::SocketException(__FILE__, __LINE__, ENOBUFS);  // the batch is lost
        }
        releaseCorkLocked();
        waitForSpaceLocked(lock);
        if (failure_) raiseFailureLocked();
    }
    queueLocked(lock, std::move(frame), true, requests);
    if (!batched.empty()) {
        queuedBatchUnsentLocked(batched, requests);
        // Its capacity serves the next batch, unless that has runs already.
        if (unsentRuns_->batched.empty()) batched.swap(unsentRuns_->batched);
    }
    // Copied behind what was queued before it: the frame's buffer, grown to
    // a batch's size, starts the next batch.
    Zul::ByteSeq& batch = batchLocked();
    if (frame.capacity() > batch.capacity() && batch.empty()) {
        frame.clear();
        batch.swap(frame);
    }
    return true;
}

void ConnectionI::flushBatch(bool raise) {
    std::unique_lock lock(mutex_);
    waitForBatchLocked(lock);
    if (batchCount_ == 0) return;
    if (failure_) {
        if (batch_) batch_->clear();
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

}  // namespace ZulInternal
