#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZulInternal {

class RuntimeCounters;

// Names the calling thread for the system's tools (top, perf, gdb); the
// system keeps the first 15 characters.
void nameThisThread(const std::string& name);

// A fixed set of threads that run posted tasks in the order they were posted
// (with several threads, tasks overlap; callers that need order, like a
// connection's dispatch queue, post one task at a time). Owned by the
// Instance; post and destroy may be called from any thread, the pool's own
// included.
//
// Handing a task over is cheap: it goes into a lock-free ring (a mutex
// guards only the overflow of a full ring), and a sleeping thread is woken
// only when no thread of the pool is looking for work already (the one
// that went to sleep last). A thread
// that runs out of work looks for more for a bounded time (`spin`) before it
// sleeps, so a stream of tasks keeps one thread awake and the tasks need no
// wake-up each; an idle pool sleeps and costs no CPU. At most one thread
// spins at a time.
class ThreadPool {
public:
    // `counters`, if not null, receives the time the tasks take; it must
    // outlive the pool. The threads are named `name` followed by their
    // number (at most 15 characters in all, the system's limit).
    ThreadPool(std::string name, int size, RuntimeCounters* counters = nullptr,
               std::chrono::microseconds spin = std::chrono::microseconds(50));
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task. Returns false (and drops it) once the pool is destroyed.
    bool post(std::function<void()> task);

    // Runs what is queued, then ends and joins every thread. Blocks until
    // all have ended; called from a task of the pool, it waits for all but
    // the calling thread, which ends once its task returns (it holds what
    // it still needs of the pool). A second call does nothing.
    void destroy();

    // True when called from one of the pool's threads.
    bool isPoolThread() const;

    int size() const noexcept { return size_; }

private:
    // Everything the threads use. Each thread holds the core as well as the
    // pool, so that a thread which destroyed its own pool (or whose task
    // let the pool's owner go) finishes on a core that is still there.
    struct Core;
    std::shared_ptr<Core> core_;
    std::vector<std::thread> threads_;
    int size_ = 0;
};

}  // namespace ZulInternal
