#pragma once

#include <ZulUtil/Lock.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/RecMutex.h>
#include <ZulUtil/Time.h>

#include <condition_variable>

namespace ZulUtil {

// A mutex with a condition: lock, unlock, wait, timed wait, notify, notify
// all. wait and timedWait must be called with the monitor locked, once (a
// RecMutex monitor must not be locked recursively around a wait).
template <typename M>
class Monitor {
public:
    using Lock = LockT<Monitor<M>>;
    using TryLock = TryLockT<Monitor<M>>;

    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void lock() const { mutex_.lock(); }
    bool tryLock() const { return mutex_.tryLock(); }
    void unlock() const { mutex_.unlock(); }

    // Blocks until notified (spurious wake-ups are possible: wait in a loop).
    void wait() const {
        Adapter a{mutex_};
        cond_.wait(a);
    }

    // Blocks until notified or until `timeout` has passed; false on timeout.
    bool timedWait(Time timeout) const {
        Adapter a{mutex_};
        return cond_.wait_for(a, timeout.toDuration()) == std::cv_status::no_timeout;
    }

    void notify() const { cond_.notify_one(); }
    void notifyAll() const { cond_.notify_all(); }

private:
    // Lets the condition variable unlock and relock the monitor's own mutex
    // without the owner tracking of Mutex seeing a double lock.
    struct Adapter {
        const M& m;
        void lock() { m.lock(); }
        void unlock() { m.unlock(); }
    };

    M mutex_;
    mutable std::condition_variable_any cond_;
};

}  // namespace ZulUtil
