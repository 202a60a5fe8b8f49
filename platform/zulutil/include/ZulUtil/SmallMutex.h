#pragma once

#include <ZulUtil/Mutex.h>

#include <atomic>
#include <cstdint>

namespace ZulUtil {

// A plain, non-recursive mutex in four bytes, for objects that a process
// holds by the thousand (a subscriber, its delivery queue), where the 40
// bytes of a std::mutex are a good part of their size. Taking a free mutex
// costs one atomic compare-exchange and giving it back one exchange, as for
// std::mutex; a thread that finds it taken sleeps in the kernel
// (std::atomic::wait) until an unlock wakes it. Known to the thread-safety
// analysis as a capability; hold it with SmallMutex::Lock. There is no
// condition variable for it: use Mutex where a thread waits for a state.
class ZULUTIL_CAPABILITY("mutex") SmallMutex {
public:
    class Lock;

    SmallMutex() = default;
    SmallMutex(const SmallMutex&) = delete;
    SmallMutex& operator=(const SmallMutex&) = delete;

    void lock() ZULUTIL_ACQUIRE() {
        std::uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
            lockContended();
        }
    }
    bool try_lock() ZULUTIL_TRY_ACQUIRE(true) {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() ZULUTIL_RELEASE() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
    }

private:
    // Free; taken, nobody sleeping; taken, and a thread may sleep on it (its
    // unlock wakes one).
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kContended = 2;

    // Marks the mutex contended and sleeps until it is free. A thread that
    // takes it here takes it as contended, since others may still sleep.
    void lockContended() {
        while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
            state_.wait(kContended, std::memory_order_relaxed);
        }
    }

    std::atomic<std::uint32_t> state_{kFree};
};

// Holds a SmallMutex for its scope; unlock() and lock() let it go and take
// it again within the scope (for a call that must not run under the mutex).
class ZULUTIL_SCOPED_CAPABILITY SmallMutex::Lock {
public:
    explicit Lock(SmallMutex& mutex) ZULUTIL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() ZULUTIL_RELEASE() {
        if (held_) mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void unlock() ZULUTIL_RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void lock() ZULUTIL_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

private:
    SmallMutex& mutex_;
    bool held_ = true;
};

}  // namespace ZulUtil
