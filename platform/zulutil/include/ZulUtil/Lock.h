#pragma once

#include <ZulUtil/Exception.h>

namespace ZulUtil {

// Scoped lock over any class with lock(), unlock() and tryLock(). It
// releases on every exit, exceptions included, and can be released and taken
// again within its scope; acquired() tells whether it holds the lock now.
template <typename M>
class LockT {
public:
    explicit LockT(const M& m) : mutex_(m) {
        mutex_.lock();
        acquired_ = true;
    }
    ~LockT() {
        if (acquired_) mutex_.unlock();
    }
    LockT(const LockT&) = delete;
    LockT& operator=(const LockT&) = delete;

    void acquire() const {
        if (acquired_) throw ThreadLockedException(__FILE__, __LINE__);
        mutex_.lock();
        acquired_ = true;
    }
    bool tryAcquire() const {
        if (acquired_) throw ThreadLockedException(__FILE__, __LINE__);
        acquired_ = mutex_.tryLock();
        return acquired_;
    }
    void release() const {
        if (!acquired_) throw ThreadLockedException(__FILE__, __LINE__);
        mutex_.unlock();
        acquired_ = false;
    }
    bool acquired() const noexcept { return acquired_; }

protected:
    const M& mutex_;
    mutable bool acquired_ = false;
};

// A scoped try-lock: acquired() tells whether it got the lock.
template <typename M>
class TryLockT {
public:
    explicit TryLockT(const M& m) : mutex_(m), acquired_(m.tryLock()) {}
    ~TryLockT() {
        if (acquired_) mutex_.unlock();
    }
    TryLockT(const TryLockT&) = delete;
    TryLockT& operator=(const TryLockT&) = delete;
    bool acquired() const noexcept { return acquired_; }

private:
    const M& mutex_;
    bool acquired_;
};

}  // namespace ZulUtil
