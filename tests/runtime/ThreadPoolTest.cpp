// The dispatch pool on its own: every accepted task runs once, in order on
// one thread (through the overflow of a full ring too), nothing is accepted
// after destroy, idle threads sleep under their names, and a task may
// destroy its own pool.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ThreadPool.h"

namespace {

using ZulInternal::ThreadPool;
using namespace std::chrono_literals;

// The name and the state letter (R, S, ...) of each thread of this process.
std::vector<std::pair<std::string, char>> threadStates() {
    std::vector<std::pair<std::string, char>> result;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return result;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name, stat;
        std::getline(std::ifstream(base + "/comm"), name);
        std::getline(std::ifstream(base + "/stat"), stat);
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size()) result.emplace_back(name, stat[close + 2]);
    }
    ::closedir(dir);
    return result;
}

TEST(ThreadPoolTest, ManyProducersEveryTaskRunsOnceAndDestroyDrains) {
    std::atomic<long> ran{0};
    std::atomic<long> accepted{0};
    constexpr int kProducers = 6;
    constexpr long kPerProducer = 20000;
    {
        ThreadPool pool("test-pool-", 4, nullptr, 20us);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&] {
                for (long k = 0; k < kPerProducer; ++k) {
                    if (pool.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); })) accepted.fetch_add(1);
                    if (k % 4096 == 0) std::this_thread::sleep_for(100us);  // let the threads sleep now and then
                }
            });
        }
        for (auto& t : producers) t.join();
        pool.destroy();
        EXPECT_EQ(accepted.load(), kProducers * kPerProducer);
        EXPECT_EQ(ran.load(), accepted.load());
        EXPECT_FALSE(pool.post([&ran] { ran.fetch_add(1); }));
        EXPECT_FALSE(pool.isPoolThread());
    }
    EXPECT_EQ(ran.load(), kProducers * kPerProducer);
}

TEST(ThreadPoolTest, OneThreadRunsTasksInPostedOrderPastAFullRing) {
    ThreadPool pool("test-order-", 1, nullptr, 0us);
    std::mutex gate;
    std::unique_lock hold(gate);
    std::vector<int> order;  // written by the pool's one thread only
    std::atomic<bool> onPoolThread{true};
    // The first task blocks the thread until every other task is queued, so
    // that the ring fills and the rest waits in its overflow.
    ASSERT_TRUE(pool.post([&] { std::lock_guard wait(gate); }));
    constexpr int kTasks = 5000;
    for (int k = 0; k < kTasks; ++k) {
        ASSERT_TRUE(pool.post([&, k] {
            if (!pool.isPoolThread()) onPoolThread = false;
            order.push_back(k);
        }));
    }
    hold.unlock();
    pool.destroy();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    for (int k = 0; k < kTasks; ++k) ASSERT_EQ(order[static_cast<std::size_t>(k)], k);
    EXPECT_TRUE(onPoolThread.load());
}

TEST(ThreadPoolTest, IdleThreadsSleepUnderTheirNames) {
    ThreadPool pool("test-idle-", 3, nullptr, 200us);
    std::atomic<int> ran{0};
    for (int k = 0; k < 1000; ++k) pool.post([&ran] { ran.fetch_add(1); });
    // The spin is bounded: within a few seconds at most every thread of the
    // pool sleeps (state S), however loaded the machine is.
    int named = 0;
    int sleeping = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::this_thread::sleep_for(10ms);
        named = sleeping = 0;
        for (const auto& [name, state] : threadStates()) {
            if (name.rfind("test-idle-", 0) != 0) continue;
            ++named;
            if (state == 'S') ++sleeping;
        }
        if (ran.load() == 1000 && sleeping == 3) break;
    }
    EXPECT_EQ(ran.load(), 1000);
    EXPECT_EQ(named, 3);
    EXPECT_EQ(sleeping, 3);
}

TEST(ThreadPoolTest, ATaskMayDestroyAndDeleteItsOwnPool) {
    // The owner of a pool may go inside one of the pool's tasks (the last
    // handle of a runtime dropped by a dispatch): the thread that ran it
    // finishes on what it holds and ends; the other threads are joined.
    auto* pool = new ThreadPool("test-self-", 2, nullptr, 0us);
    std::atomic<bool> deleted{false};
    ASSERT_TRUE(pool->post([pool, &deleted] {
        delete pool;
        deleted.store(true);
    }));
    int named = -1;
    for (int attempt = 0; attempt < 500 && named != 0; ++attempt) {
        std::this_thread::sleep_for(10ms);
        named = 0;
        for (const auto& [name, state] : threadStates()) {
            if (name.rfind("test-self-", 0) == 0) ++named;
        }
    }
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(named, 0);
}

}  // namespace
