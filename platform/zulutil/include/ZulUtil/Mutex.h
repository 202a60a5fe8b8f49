#pragma once

#include <ZulUtil/ZulUtilExport.h>
#include <ZulUtil/Lock.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace ZulUtil {

// A non-recursive mutex. It remembers its owner, so a thread that locks it
// twice gets ThreadLockedException instead of a deadlock.
class ZULUTIL_API Mutex {
public:
    using Lock = LockT<Mutex>;
    using TryLock = TryLockT<Mutex>;

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() const;
    bool tryLock() const;
    void unlock() const;

    // True when the calling thread holds the mutex.
    bool heldByCurrentThread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    std::mutex& native() const noexcept { return mutex_; }

private:
    friend class MonitorBase;
    void clearOwner() const noexcept { owner_.store(std::thread::id(), std::memory_order_relaxed); }
    void setOwner() const noexcept {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    mutable std::mutex mutex_;
    mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace ZulUtil
