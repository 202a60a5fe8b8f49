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

    int refCount() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<int> count_{0};
};

// Base of servants. Our collector is the reference count itself: a servant
// ends when the adapter and every other holder have let it go.
class ZULUTIL_API GCShared : public Shared {};

}  // namespace ZulUtil
