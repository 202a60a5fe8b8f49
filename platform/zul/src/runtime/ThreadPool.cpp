#include "runtime/ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "runtime/RuntimeCounters.h"

namespace ZulInternal {

namespace {

using Clock = std::chrono::steady_clock;

thread_local const void* tPool = nullptr;  // the core of the pool that runs this thread

// Tells the processor that this is a spin loop (it saves power and lets a
// sibling hyper-thread run).
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

struct ThreadPool::Core {
    Core(std::string name, RuntimeCounters* counters, std::chrono::microseconds spin);
    // One slot of the ring (a bounded multi-producer multi-consumer queue
    // after D. Vyukov): `sequence` tells whose turn the slot is, a producer's
    // (== position) or a consumer's (== position + 1).
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        std::function<void()> task;
    };
    static constexpr std::size_t kRingSize = 1024;  // a power of two

    bool post(std::function<void()>& task);
    // Takes no more posts and lets the threads end once the queue is empty.
    // False when it was done already.
    bool stop();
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
};

void nameThisThread(const std::string& name) {
    // The system keeps 15 characters.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

ThreadPool::Core::Core(std::string name, RuntimeCounters* counters, std::chrono::microseconds spin)
    : name_(std::move(name)),
      counters_(counters),
      spin_(std::max(spin, std::chrono::microseconds(0))),
      ring_(new Slot[kRingSize]) {
    for (std::size_t k = 0; k < kRingSize; ++k) ring_[k].sequence.store(k, std::memory_order_relaxed);
}

ThreadPool::ThreadPool(std::string name, int size, RuntimeCounters* counters, std::chrono::microseconds spin)
    : core_(std::make_shared<Core>(std::move(name), counters, spin)), size_(std::max(size, 1)) {
    threads_.reserve(static_cast<std::size_t>(size_));
    for (int k = 0; k < size_; ++k) threads_.emplace_back([core = core_, k] { core->run(k); });
}

ThreadPool::~ThreadPool() { destroy(); }

bool ThreadPool::post(std::function<void()> task) { return core_->post(task); }

bool ThreadPool::Core::post(std::function<void()>& task) {
    // Counted while it queues, so that destroy lets no thread end before a
    // task it accepted is in the queue.
    posting_.fetch_add(1);
    if (destroyed_.load()) {
        posting_.fetch_sub(1);
        return false;
    }
    if (overflowCount_.load() > 0 || !pushRing(task)) {
        std::lock_guard lock(overflowMutex_);
        overflow_.push_back(std::move(task));
        overflowCount_.fetch_add(1);
    }
    // A spinning thread finds the task by itself; otherwise a sleeping one
    // is needed. Both loads come after the task is queued (all seq_cst), and
    // a thread that stops spinning or goes to sleep looks at the queue after
    // saying so: one of the two sides sees the other.
    if (spinning_.load() == 0 && sleeping_.load() > 0) wakeOne();
    posting_.fetch_sub(1);
    return true;
}

bool ThreadPool::Core::pushRing(std::function<void()>& task) {
    constexpr std::size_t mask = kRingSize - 1;
    std::size_t pos = enqueuePos_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    while (true) {
        slot = &ring_[pos & mask];
        const std::size_t seq = slot->sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
        if (diff == 0) {
            if (enqueuePos_.compare_exchange_weak(pos, pos + 1)) break;
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = enqueuePos_.load(std::memory_order_relaxed);
        }
    }
    slot->task = std::move(task);
    slot->sequence.store(pos + 1, std::memory_order_release);
    return true;
}

bool ThreadPool::Core::popRing(std::function<void()>& task) {
    constexpr std::size_t mask = kRingSize - 1;
    std::size_t pos = dequeuePos_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    while (true) {
        slot = &ring_[pos & mask];
        const std::size_t seq = slot->sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
        if (diff == 0) {
            if (dequeuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return false;  // empty, or the next task is still being written
        } else {
            pos = dequeuePos_.load(std::memory_order_relaxed);
        }
    }
    task = std::move(slot->task);
    slot->task = nullptr;
    slot->sequence.store(pos + kRingSize, std::memory_order_release);
    return true;
}

bool ThreadPool::Core::take(std::function<void()>& task) {
    if (popRing(task)) return true;
    if (overflowCount_.load() == 0) return false;
    std::lock_guard lock(overflowMutex_);
    // The ring first: it holds what came before the overflow.
    if (popRing(task)) return true;
    if (overflow_.empty()) return false;
    task = std::move(overflow_.front());
    overflow_.pop_front();
    overflowCount_.fetch_sub(1);
    return true;
}

bool ThreadPool::Core::hasWork() const { return enqueuePos_.load() != dequeuePos_.load() || overflowCount_.load() > 0; }

void ThreadPool::Core::wakeOne() {
    std::lock_guard lock(sleepMutex_);
    if (sleepers_.empty()) return;  // every sleeper is woken already, or about to look again
    // The thread that went to sleep last: its processor is the likeliest to
    // be awake still, and its cache warm.
    Sleeper* sleeper = sleepers_.back();
    sleepers_.pop_back();
    sleeper->woken = true;
    // The woken thread looks for work as the spinner: the tasks posted
    // meanwhile wake no one else.
    spinning_.fetch_add(1);
    // Under the lock: the sleeper cannot leave its wait, and so its Sleeper
    // cannot go away, before the lock is let go.
    sleeper->cond.notify_one();
}

void ThreadPool::Core::runTask(std::function<void()>& task) {
    if (counters_ == nullptr) {
        task();
    } else {
        const auto start = Clock::now();
        task();
        counters_->dispatchBusy(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
    task = nullptr;
}

void ThreadPool::Core::run(int index) {
    nameThisThread(name_ + std::to_string(index));
    tPool = this;
    std::function<void()> task;
    Sleeper me;             // while this thread sleeps
    bool spinning = false;  // this thread counts in spinning_
    while (true) {
        if (take(task)) {
            if (spinning) {
                spinning = false;
                // The last spinner found work: when more waits, another
                // thread takes over the looking.
                if (spinning_.fetch_sub(1) == 1 && hasWork()) wakeOne();
            }
            runTask(task);
            continue;
        }
        if (stopping_.load() && !hasWork()) break;
        if (!spinning && spin_.count() > 0) {
            int none = 0;
            spinning = spinning_.compare_exchange_strong(none, 1);
        }
        if (spinning) {
            const auto deadline = Clock::now() + spin_;
            bool found = false;
            while (!(found = hasWork()) && !stopping_.load() && Clock::now() < deadline) cpuRelax();
            if (found || stopping_.load()) continue;
            spinning = false;
            spinning_.fetch_sub(1);
        }
        std::unique_lock lock(sleepMutex_);
        sleeping_.fetch_add(1);
        if (!hasWork() && !stopping_.load()) {
            sleepers_.push_back(&me);
            me.cond.wait(lock, [&] { return me.woken || stopping_.load(); });
            if (!me.woken) sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &me));
        }
        sleeping_.fetch_sub(1);
        if (me.woken) {
            me.woken = false;
            spinning = true;  // counted by wakeOne
        }
    }
    if (spinning) spinning_.fetch_sub(1);
}

bool ThreadPool::Core::stop() {
    if (destroyed_.exchange(true)) return false;
    // No post queues anything from here on; wait for those under way.
    while (posting_.load() > 0) std::this_thread::yield();
    std::lock_guard lock(sleepMutex_);
    stopping_.store(true);
    for (Sleeper* sleeper : sleepers_) sleeper->cond.notify_one();
    return true;
}

void ThreadPool::destroy() {
    if (!core_->stop()) return;
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) {
            // Destroyed from one of its own tasks: this thread cannot join
            // itself. It ends when the task returns, on the core it holds,
            // and touches nothing else of the pool.
            t.detach();
        } else {
            t.join();
        }
    }
    threads_.clear();
}

bool ThreadPool::isPoolThread() const { return tPool == core_.get(); }

}  // namespace ZulInternal
