#pragma once

#include <ZulUtil/ZulUtilExport.h>
#include <ZulUtil/Lock.h>

#include <mutex>

namespace ZulUtil {

// A recursive mutex: the owning thread may lock it again; it is released
// when every lock has been undone.
class ZULUTIL_API RecMutex {
public:
    using Lock = LockT<RecMutex>;
    using TryLock = TryLockT<RecMutex>;

    RecMutex() = default;
    RecMutex(const RecMutex&) = delete;
    RecMutex& operator=(const RecMutex&) = delete;

    void lock() const { mutex_.lock(); }
    bool tryLock() const { return mutex_.try_lock(); }
    void unlock() const { mutex_.unlock(); }

    std::recursive_mutex& native() const noexcept { return mutex_; }

private:
    mutable std::recursive_mutex mutex_;
};

}  // namespace ZulUtil
