#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace CorvaneAdmin {

// A one-shot "please stop" flag that one thread waits for and others set:
// the signal thread on Ctrl-C, a listener when it has printed enough
// events. Any thread may call any method.
class StopRequest {
public:
    // Sets the flag and wakes the waiter; later calls do nothing.
    void request() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requested_ = true;
        }
        cond_.notify_all();
    }

    bool requested() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requested_;
    }

    // Blocks until request() has been called.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return requested_; });
    }

    // Blocks until request() has been called or the deadline has passed;
    // true when requested.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_until(lock, deadline, [this] { return requested_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool requested_ = false;
};

}  // namespace CorvaneAdmin
