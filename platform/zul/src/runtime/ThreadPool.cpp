#include "runtime/ThreadPool.h"

#include "runtime/RuntimeCounters.h"

#include <algorithm>
#include <chrono>

namespace ZulInternal {

ThreadPool::ThreadPool(std::string name, int size, RuntimeCounters* counters)
    : name_(std::move(name)), counters_(counters) {
    size = std::max(size, 1);
    threads_.reserve(static_cast<std::size_t>(size));
    for (int k = 0; k < size; ++k) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { destroy(); }

bool ThreadPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return false;
        tasks_.push_back(std::move(task));
    }
    cond_.notify_one();
    return true;
}

void ThreadPool::destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_ && threads_.empty()) return;
        destroyed_ = true;
    }
    cond_.notify_all();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // destroyed from its own task: cannot join itself
        } else {
            t.join();
        }
    }
}

bool ThreadPool::isPoolThread() const {
    std::lock_guard lock(mutex_);
    return std::any_of(threads_.begin(), threads_.end(),
                       [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
}

void ThreadPool::run() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cond_.wait(lock, [this] { return destroyed_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // destroyed and drained
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (counters_ == nullptr) {
            task();
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        task();
        counters_->dispatchBusy(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    }
}

}  // namespace ZulInternal
