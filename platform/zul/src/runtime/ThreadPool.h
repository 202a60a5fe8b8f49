#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZulInternal {

class RuntimeCounters;

// A fixed set of threads that run posted tasks in the order they were posted
// (with several threads, tasks overlap; callers that need order, like a
// connection's dispatch queue, post one task at a time). Owned by the
// Instance; post may be called from any thread, destroy from any thread but
// one of the pool's own.
class ThreadPool {
public:
    // `counters`, if not null, receives the time the tasks take; it must
    // outlive the pool.
    ThreadPool(std::string name, int size, RuntimeCounters* counters = nullptr);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task. Returns false (and drops it) once the pool is destroyed.
    bool post(std::function<void()> task);

    // Runs what is queued, then ends and joins every thread. Blocks until
    // all have ended. A second call does nothing.
    void destroy();

    // True when called from one of the pool's threads.
    bool isPoolThread() const;

    int size() const noexcept { return static_cast<int>(threads_.size()); }

private:
    void run();

    std::string name_;
    RuntimeCounters* const counters_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> tasks_;
    bool destroyed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ZulInternal
