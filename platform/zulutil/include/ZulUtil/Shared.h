#pragma once

#include <ZulUtil/ZulUtilExport.h>

#include <atomic>

namespace ZulUtil {

// Base of every reference-counted object. The count is atomic, so handles to
// one object may be copied and dropped on any threads; the object deletes
// itself exactly once, when the last handle goes.
class ZULUTIL_API Shared {
public:
    Shared() noexcept = default;
    // Copying an object never copies its count: the copy starts unowned.
    Shared(const Shared&) noexcept : count_(0) {}
    Shared& operator=(const Shared&) noexcept { return *this; }
    virtual ~Shared() = default;

    void incRef() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

    // Deletes the object when this was the last reference.
    void decRef() const noexcept {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    // Takes a reference only while the object is still owned (its count is
    // above zero): false once the last handle has gone and the object is
    // being deleted. For a holder of a plain pointer that the object clears
    // in its destructor, under a lock that the holder takes here too.
    bool tryIncRef() const noexcept {
        int count = count_.load(std::memory_order_relaxed);
        while (count > 0) {
            if (count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    int refCount() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<int> count_{0};
};

}  // namespace ZulUtil
