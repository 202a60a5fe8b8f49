/*
 * Keeps a list of registered flushables and, on a thread of its own, has the communicator send its
 * batched requests at intervals. Flusher starts that thread when constructed and passes its calls
 * on to it. Callers and loop share the list under one mutex, which the loop gives up only while it
 * waits, so an add or remove can block for the length of a pass. Stopping sets a flag, wakes the
 * loop and joins it.
 */
#include "Flusher.h"

#include <Zul/Logger.h>
#include <Zul/Properties.h>
#include <ZulUtil/Exception.h>

#include <chrono>
#include <exception>

#include "LogText.h"

namespace Corvane {

namespace {

std::int32_t readTimeout(const Zul::CommunicatorPtr& communicator, const std::string& serviceName) {
    std::int32_t timeout =
        communicator->getProperties()->getIntProperty(serviceName + kFlushTimeoutProperty, kDefaultFlushTimeout);
    // A setting of 50, zero or a negative number becomes 100.
    return timeout < kMinFlushTimeout ? kMinFlushTimeout : timeout;
}

// Logs the exception being handled as an error of the flush thread.
void logCurrentFailure(const TraceLevelsPtr& traceLevels, const char* step) {
    Zul::Error out(traceLevels->logger);
    out << "flush thread: " << step << " failed: ";
    try {
        // Rethrows the exception in flight to sort it by type, so this may be called only from
        // inside a catch block.
        throw;
    } catch (const ZulUtil::Exception& ex) {
        out << describeFailure(ex, traceLevels->flushLevel >= kLocationTraceLevel);
    } catch (const std::exception& ex) {
        out << ex.what();
    } catch (...) {
        out << "unknown failure";
    }
    out << "; the flush thread keeps running";
}

}  // namespace

bool flushableEqual(const FlushablePtr& registered, const FlushablePtr& given) {
    if (!registered || !given) return !registered && !given;
    return registered->equals(*given);
}

FlusherThread::FlusherThread(const Zul::CommunicatorPtr& communicator, const TraceLevelsPtr& traceLevels,
                             const std::string& serviceName)
    : communicator_(communicator), traceLevels_(traceLevels), timeout_(readTimeout(communicator, serviceName)) {}

void FlusherThread::add(const FlushablePtr& flushable) {
    ZulUtil::Mutex::Lock sync(mutex_);
    bool wasEmpty = flushables_.empty();
    flushables_.push_back(flushable);
    // With entries already present the loop is not in its untimed wait, and a notify would only
    // cut the current interval short.
    if (wasEmpty) changed_.notifyOne();
}

void FlusherThread::remove(const FlushablePtr& flushable) {
    // The erased handles are released after the mutex: a subscriber's last
    // handle may go here, and its destructor takes the factory's mutex.
    std::list<FlushablePtr> erased;
    ZulUtil::Mutex::Lock sync(mutex_);
    for (auto p = flushables_.begin(); p != flushables_.end();) {
        // The successor is taken first because splice moves p's node into the other list. It moves
        // the node without releasing its handle.
        auto next = std::next(p);
        if (flushableEqual(*p, flushable)) erased.splice(erased.end(), flushables_, p);
        p = next;
    }
}

void FlusherThread::destroy() {
    ZulUtil::Mutex::Lock sync(mutex_);
    destroyed_ = true;
    changed_.notifyOne();
}

void FlusherThread::run() {
    ZulUtil::Mutex::Lock sync(mutex_);
    while (!destroyed_) {
        if (flushables_.empty()) {
            // Idle: nothing to flush until the first add (or destroy).
            while (flushables_.empty() && !destroyed_) changed_.wait(sync);
        } else {
            // Only this branch waits out an interval: the add that ends the idle wait above is
            // followed by a pass at once.
            changed_.waitFor(sync, std::chrono::milliseconds(timeout_));
        }
        // The flag may have been set during the wait; then no last pass is made.
        if (!destroyed_) flushPass();
    }
    flushables_.clear();
}

void FlusherThread::flushPass() {
    for (auto p = flushables_.begin(); p != flushables_.end();) {
        auto next = std::next(p);
        bool drop = false;
        try {
            drop = (*p)->inactive();
        } catch (...) {
            // A flushable whose state cannot be read stays registered.
            logCurrentFailure(traceLevels_, "reading a flushable's state");
        }
        if (drop) flushables_.erase(p);
        p = next;
    }

    try {
        // Runs even when the loop above dropped the last entry, so requests batched before that
        // are still sent.
        communicator_->flushBatchRequests();
    } catch (...) {
        logCurrentFailure(traceLevels_, "sending the batched requests");
    }

    if (traceLevels_->flushLevel > 0) {
        try {
            Zul::Trace out(traceLevels_->logger, traceLevels_->flushCategory);
            out << flushables_.size() << " object(s)";
        } catch (...) {
            logCurrentFailure(traceLevels_, "tracing");
        }
    }
}

Flusher::Flusher(const Zul::CommunicatorPtr& communicator, const TraceLevelsPtr& traceLevels,
                 const std::string& serviceName)
    : thread_(new FlusherThread(communicator, traceLevels, serviceName)) {
    thread_->start(0);
}

void Flusher::add(const FlushablePtr& flushable) { thread_->add(flushable); }

void Flusher::remove(const FlushablePtr& flushable) { thread_->remove(flushable); }

void Flusher::stop() {
    // The flag must be set before the join, or the loop would go on and the join would not return.
    thread_->destroy();
    thread_->join();
}

}  // namespace Corvane
