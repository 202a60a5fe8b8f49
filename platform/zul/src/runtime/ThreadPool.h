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
// Instance; post may be called from any thread, destroy from any thread but
// one of the pool's own.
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
    // all have ended. A second call does nothing.
    void destroy();

    // True when called from one of the pool's threads.
    bool isPoolThread() const;

    int size() const noexcept { return size_; }

private:
    // One slot of the ring (a bounded multi-producer multi-consumer queue
    // after D. Vyukov): `sequence` tells whose turn the slot is, a producer's
    // (== position) or a consumer's (== position + 1).
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        std::function<void()> task;
    };
    static constexpr std::size_t kRingSize = 1024;  // a power of two

    void run(int index);
    bool pushRing(std::function<void()>& task);
    bool popRing(std::function<void()>& task);
    // Takes the next task, from the ring or its overflow.
    bool take(std::function<void()>& task);
    // Whether a task is queued or being queued.
    bool hasWork() const;
    // Wakes one sleeping thread, if any.
    void wakeOne();
    void runTask(std::function<void()>& task);

    const std::string name_;
    RuntimeCounters* const counters_;
    const std::chrono::microseconds spin_;
    int size_ = 0;

    std::unique_ptr<Slot[]> ring_;
    alignas(64) std::atomic<std::size_t> enqueuePos_{0};
    alignas(64) std::atomic<std::size_t> dequeuePos_{0};

    // Tasks that found the ring full, with their count; while any waits
    // here, every new task goes here too, so that the order holds.
    alignas(64) std::atomic<std::size_t> overflowCount_{0};
    std::mutex overflowMutex_;
    std::deque<std::function<void()>> overflow_;

    alignas(64) std::atomic<int> spinning_{0};  // threads looking for work without sleeping
    std::atomic<int> sleeping_{0};              // threads asleep or about to sleep
    std::atomic<int> posting_{0};               // posts under way
    std::atomic<bool> destroyed_{false};        // no post is taken any more
    std::atomic<bool> stopping_{false};         // the threads end once the queue is empty
    // A sleeping thread, waiting for wakeOne to pick it.
    struct Sleeper {
        std::condition_variable cond;
        bool woken = false;  // guarded by sleepMutex_
    };
    std::mutex sleepMutex_;
    std::vector<Sleeper*> sleepers_;  // guarded by sleepMutex_; the last went to sleep last

    std::vector<std::thread> threads_;
};

}  // namespace ZulInternal
