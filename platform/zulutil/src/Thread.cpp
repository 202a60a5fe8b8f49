#include <ZulUtil/Thread.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace ZulUtil {

namespace {
// A thread that cannot be made (the system's limit of threads or memory
// reached) is a failure of the system call, reported with its errno.
constexpr char kCannotStart[] = "cannot start a thread";
}  // namespace

Thread::~Thread() {
    Mutex::Lock sync(mutex_);
    if (started_ && !joined_) pthread_detach(thread_);
}

void* Thread::entry(void* arg) {
    // The reference taken by start() keeps the object alive while run() works.
    Handle<Thread> self(static_cast<Thread*>(arg));
    self->decRef();
    try {
        self->run();
    } catch (...) {
        // A thread's failures are its own to report; an escaping exception
        // must not terminate the process.
    }
    return nullptr;
}

void Thread::start(std::size_t stackSize) {
    Mutex::Lock sync(mutex_);
    if (started_) throw ThreadStartedException(__FILE__, __LINE__);

    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), kCannotStart);
    if (stackSize > 0) {
        const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        if (stackSize < minimum) stackSize = minimum;
        if (int rc = pthread_attr_setstacksize(&attr, stackSize); rc != 0) {
            pthread_attr_destroy(&attr);
            throw std::system_error(rc, std::generic_category(), kCannotStart);
        }
    }
    incRef();  // released by entry()
    int rc = pthread_create(&thread_, &attr, &Thread::entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // decRef here cannot delete: the caller holds a reference to call start().
        decRef();
        throw std::system_error(rc, std::generic_category(), kCannotStart);
    }
    started_ = true;
}

void Thread::join() {
    pthread_t t;
    {
        Mutex::Lock sync(mutex_);
        if (!started_ || joined_) {
            throw IllegalArgumentException(__FILE__, __LINE__, "thread was not started or is already joined");
        }
        if (pthread_equal(thread_, pthread_self())) throw ThreadLockedException(__FILE__, __LINE__);
        joined_ = true;
        t = thread_;
    }
    if (int rc = pthread_join(t, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot join a thread");
    }
}

}  // namespace ZulUtil
