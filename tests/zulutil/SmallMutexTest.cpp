#include <ZulUtil/SmallMutex.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Eight threads bump one plain counter under the mutex, each a bounded
// number of times, taking and giving it back as a delivery queue does
// (the scoped lock let go and taken again in its scope): with mutual
// exclusion no bump is lost, and every sleeping thread is woken (the test
// ends).
TEST(SmallMutexTest, ThreadsThatContendLoseNoUpdateAndAllFinish) {
    ZulUtil::SmallMutex mutex;
    std::uint64_t counter = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ZulUtil::SmallMutex::Lock sync(mutex);
                ++counter;
                sync.unlock();
                sync.lock();
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, std::uint64_t{2} * kThreads * kRounds);
}

TEST(SmallMutexTest, TryLockFailsWhileTakenAndALockGivesItBackAtItsEnd) {
    ZulUtil::SmallMutex mutex;
    {
        ZulUtil::SmallMutex::Lock sync(mutex);
        bool taken = true;
        std::thread([&] { taken = mutex.try_lock(); }).join();
        EXPECT_FALSE(taken);
        sync.unlock();
        ASSERT_TRUE(mutex.try_lock());
        mutex.unlock();
        sync.lock();
    }
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
    EXPECT_EQ(sizeof(ZulUtil::SmallMutex), 4u);
}

}  // namespace
