#pragma once

#include <ZulUtil/Exception.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>
#include <ZulUtil/ZulUtilExport.h>
#include <pthread.h>

#include <cstddef>

namespace ZulUtil {

// A thread of the program. Derive, implement run(), start. The thread holds
// a handle to its object while it runs, so the object lives at least as long
// as run(). join() waits for the end; a thread that is never joined is
// detached when its object goes.
class ZULUTIL_API Thread : public Shared {
public:
    Thread() = default;
    ~Thread() override;

    virtual void run() = 0;

    // Starts the thread with the given stack size in bytes; 0 means the
    // system's default. Raises ThreadStartedException when already started,
    // and std::system_error with the errno when the system cannot make the
    // thread.
    void start(std::size_t stackSize = 0);

    // Waits for run() to return. Raises ThreadLockedException when called
    // from the thread itself, and IllegalArgumentException when the thread
    // was never started or is already joined.
    void join();

private:
    static void* entry(void* arg);

    Mutex mutex_;
    bool started_ ZULUTIL_GUARDED_BY(mutex_) = false;
    bool joined_ ZULUTIL_GUARDED_BY(mutex_) = false;
    pthread_t thread_ ZULUTIL_GUARDED_BY(mutex_){};
};
using ThreadPtr = Handle<Thread>;

}  // namespace ZulUtil
