/*
 * Keeps the owner's id in step with the native mutex, so that relocking by the holder raises an
 * exception before it can block.
 */
#include <ZulUtil/Mutex.h>

namespace ZulUtil {

void Mutex::lock() const {
    if (heldByCurrentThread()) throw ThreadLockedException(__FILE__, __LINE__);
    mutex_.lock();
    setOwner();
}

bool Mutex::tryLock() const {
    if (heldByCurrentThread()) throw ThreadLockedException(__FILE__, __LINE__);
    if (!mutex_.try_lock()) return false;
    setOwner();
    return true;
}

void Mutex::unlock() const {
    // The id is cleared while the mutex is still held; afterwards, it could wipe out the id just
    // set by the next owner.
    clearOwner();
    mutex_.unlock();
}

}  // namespace ZulUtil
