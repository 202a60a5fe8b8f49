/*
 * Settles a request once: the first of complete and fail to take the mutex wins, and a later one
 * returns without effect. The outcome is stored before `ready` is set with release order, so a
 * thread that loads it as true with acquire order sees the outcome.
 */
#include "runtime/ReplyWaiter.h"

namespace ZulInternal {

using Clock = std::chrono::steady_clock;

void ReplyWaiter::complete(Zul::ByteSeq&& body) {
    std::function<void(ReplyWaiter&)> callback;
    {
        std::lock_guard lock(mutex);
        if (done) return;
        reply = std::move(body);
        done = true;
        ready.store(true, std::memory_order_release);
        // Taken out under the mutex but called after its release, so the callback may lock the
        // mutex itself.
        callback.swap(onDone);
    }
    cond.notify_all();
    if (callback) callback(*this);
}

void ReplyWaiter::fail(const Zul::LocalException& ex, bool reached) {
    std::function<void(ReplyWaiter&)> callback;
    {
        std::lock_guard lock(mutex);
        if (done) return;
        failure = ex.cloneLocal();
        mayHaveReached = reached;
        done = true;
        ready.store(true, std::memory_order_release);
        callback.swap(onDone);
    }
    cond.notify_all();
    if (callback) callback(*this);
}

void ReplyWaiter::spinUntilDone(std::chrono::microseconds spin) const {
    if (spin.count() <= 0 || ready.load(std::memory_order_acquire)) return;
    const auto deadline = Clock::now() + spin;
    while (!ready.load(std::memory_order_acquire) && Clock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }
}

}  // namespace ZulInternal
