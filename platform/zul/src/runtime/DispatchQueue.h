#pragma once

#include <ZulUtil/Mutex.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "runtime/IncomingRequest.h"

namespace ZulInternal {

// The requests that one reader (an accepted connection, a datagram
// endpoint) has read and that wait for the dispatch pool, in the order they
// were read, with the back-pressure that keeps a slow servant from making
// its reader hold more and more.
//
// One reader pushes; one drain at a time takes. push() says when the reader
// must start a drain (none runs) and when it must stop reading: once the
// requests waiting here exceed `maxBytes` of footprint
// (Zul.Connection.DispatchQueueMax). A drain takes everything that waits
// in one go, and when that lets a stopped reader go on, calls
// `resumeReading` at once, while the drain is still busy with what it took:
// the reader refills the queue while the pool dispatches. So what a reader
// holds is bounded by about twice `maxBytes` plus one read: the requests
// waiting here and the batch being dispatched. A drain ends, under the
// queue's mutex, when it finds nothing waiting; the next push starts the
// next one, so no request is left behind by a drain that was ending.
//
// Threads: push() on the reader's thread (its strand or reactor), take() on the
// drain's, the others on any. The mutex is a leaf: nothing is called and
// nothing is destroyed under it.
class DispatchQueue {
public:
    // `resumeReading` is called by take() on the drain's thread, with no
    // lock held.
    DispatchQueue(std::size_t maxBytes, std::function<void()> resumeReading);
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    struct Pushed {
        bool startDrain = false;  // no drain runs: the caller starts one, which calls take()
        bool keepReading = true;  // false: stop reading until resumeReading is called
    };
    // Moves `requests` to the back of the queue and leaves `requests` empty
    // (with the capacity of a vector the queue is done with).
    Pushed push(std::vector<IncomingRequest>& requests);

    // Empties `batch` (outside the lock: its requests free their bytes),
    // then moves everything that waits into it. Returns false when nothing
    // waits: the drain ends.
    bool take(std::vector<IncomingRequest>& batch);

    // True while the reader is stopped, waiting for resumeReading.
    bool paused() const;
    // True when nothing waits and no drain runs.
    bool idle() const;
    // Drops what waits (its reader is closing); a stopped reader stays
    // stopped.
    void clear();

private:
    const std::size_t maxBytes_;
    const std::function<void()> resumeReading_;

    mutable ZulUtil::Mutex mutex_;
    std::vector<IncomingRequest> queue_ ZULUTIL_GUARDED_BY(mutex_);
    std::size_t bytes_ ZULUTIL_GUARDED_BY(mutex_) = 0;  // footprint of queue_
    bool draining_ ZULUTIL_GUARDED_BY(mutex_) = false;  // a drain runs
    bool paused_ ZULUTIL_GUARDED_BY(mutex_) = false;    // the reader waits for resumeReading
};

}  // namespace ZulInternal
