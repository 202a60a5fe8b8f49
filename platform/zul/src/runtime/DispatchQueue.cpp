#include "runtime/DispatchQueue.h"

#include <utility>

namespace ZulInternal {

DispatchQueue::DispatchQueue(std::size_t maxBytes, std::function<void()> resumeReading)
    : maxBytes_(maxBytes), resumeReading_(std::move(resumeReading)) {}

DispatchQueue::Pushed DispatchQueue::push(std::vector<IncomingRequest>& requests) {
    std::size_t bytes = 0;
    for (const auto& r : requests) bytes += r.footprint();
    Pushed pushed;
    {
        ZulUtil::Mutex::Lock lock(mutex_);
        if (queue_.empty()) {
            // The usual case: the drain has caught up; the batch goes in whole.
            queue_.swap(requests);
        } else {
            for (auto& r : requests) queue_.push_back(std::move(r));
        }
        bytes_ += bytes;
        if (!draining_ && !queue_.empty()) {
            draining_ = true;
            pushed.startDrain = true;
        }
        if (bytes_ > maxBytes_) paused_ = true;
        pushed.keepReading = !paused_;
    }
    requests.clear();  // what was moved from, outside the lock
    return pushed;
}

bool DispatchQueue::take(std::vector<IncomingRequest>& batch) {
    batch.clear();
    bool resume = false;
    {
        ZulUtil::Mutex::Lock lock(mutex_);
        if (queue_.empty()) {
            draining_ = false;
            return false;
        }
        batch.swap(queue_);
        bytes_ = 0;
        // Room came back while the drain is busy: the reader goes on now,
        // not once the batch is dispatched.
        resume = std::exchange(paused_, false);
    }
    if (resume) resumeReading_();
    return true;
}

bool DispatchQueue::paused() const {
    ZulUtil::Mutex::Lock lock(mutex_);
    return paused_;
}

bool DispatchQueue::idle() const {
    ZulUtil::Mutex::Lock lock(mutex_);
    return !draining_ && queue_.empty();
}

void DispatchQueue::clear() {
    std::vector<IncomingRequest> dropped;
    {
        ZulUtil::Mutex::Lock lock(mutex_);
        dropped.swap(queue_);
        bytes_ = 0;
    }
}

}  // namespace ZulInternal
