#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety) checks at compile time
// that a member marked ZULUTIL_GUARDED_BY(m) is only touched with m held and
// that a function marked ZULUTIL_REQUIRES(m) is only called with it held.
// Other compilers see nothing of these attributes.
#if defined(__clang__)
#define ZULUTIL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZULUTIL_THREAD_ATTRIBUTE(x)
#endif

#define ZULUTIL_CAPABILITY(x) ZULUTIL_THREAD_ATTRIBUTE(capability(x))
#define ZULUTIL_SCOPED_CAPABILITY ZULUTIL_THREAD_ATTRIBUTE(scoped_lockable)
#define ZULUTIL_GUARDED_BY(x) ZULUTIL_THREAD_ATTRIBUTE(guarded_by(x))
#define ZULUTIL_PT_GUARDED_BY(x) ZULUTIL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ZULUTIL_REQUIRES(...) ZULUTIL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ZULUTIL_EXCLUDES(...) ZULUTIL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ZULUTIL_ACQUIRE(...) ZULUTIL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ZULUTIL_RELEASE(...) ZULUTIL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ZULUTIL_TRY_ACQUIRE(...) ZULUTIL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ZULUTIL_NO_THREAD_SAFETY_ANALYSIS ZULUTIL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace ZulUtil {

// A plain, non-recursive mutex (std::mutex) that the thread-safety analysis
// knows as a capability. Hold it as a member, lock it with Mutex::Lock.
class ZULUTIL_CAPABILITY("mutex") Mutex {
public:
    class Lock;

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ZULUTIL_ACQUIRE() { mutex_.lock(); }
    bool try_lock() ZULUTIL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() ZULUTIL_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let it go and take it
// again within the scope (for a call that must not run under the mutex).
class ZULUTIL_SCOPED_CAPABILITY Mutex::Lock {
public:
    explicit Lock(Mutex& mutex) ZULUTIL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~Lock() ZULUTIL_RELEASE() {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void unlock() ZULUTIL_RELEASE() { lock_.unlock(); }
    void lock() ZULUTIL_ACQUIRE() { lock_.lock(); }

private:
    friend class Condition;
    std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex held by a Mutex::Lock.
class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Blocks until notified (spurious wake-ups are possible: wait in a loop
    // or with a predicate).
    void wait(Mutex::Lock& lock) { cond_.wait(lock.lock_); }
    template <typename Predicate>
    void wait(Mutex::Lock& lock, Predicate ready) {
        cond_.wait(lock.lock_, ready);
    }
    // Blocks until notified or until `timeout` has passed; false on timeout.
    template <typename Rep, typename Period>
    bool waitFor(Mutex::Lock& lock, std::chrono::duration<Rep, Period> timeout) {
        return cond_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
    }
    // Blocks until `ready` holds or `timeout` has passed; what `ready` says.
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(Mutex::Lock& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
        return cond_.wait_for(lock.lock_, timeout, ready);
    }

    void notifyOne() noexcept { cond_.notify_one(); }
    void notifyAll() noexcept { cond_.notify_all(); }

private:
    std::condition_variable cond_;
};

}  // namespace ZulUtil
