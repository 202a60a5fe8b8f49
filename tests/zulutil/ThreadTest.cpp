/*
 * Checks the condition, thread, lock and time types together. The thread tests use a flag guarded
 * by a mutex, with a condition to announce its change, and a second thread that tries the mutex to
 * see whether it is taken.
 */
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Thread.h>
#include <ZulUtil/Time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using ZulUtil::Time;

TEST(ConditionTest, TimedWaitTimesOutWithoutNotifyAndKeepsTheLock) {
    ZulUtil::Mutex mutex;
    ZulUtil::Condition condition;
    ZulUtil::Mutex::Lock sync(mutex);
    const auto start = std::chrono::steady_clock::now();
    // The predicate never holds, so the wait runs its full time and returns false.
    EXPECT_FALSE(condition.waitFor(sync, std::chrono::milliseconds(30), [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

// Sets the flag and notifies while holding the mutex. The three references must outlive the
// thread.
class Notifier : public ZulUtil::Thread {
public:
    Notifier(ZulUtil::Mutex& mutex, ZulUtil::Condition& condition, bool& flag)
        : mutex_(mutex), condition_(condition), flag_(flag) {}
    void run() override {
        ZulUtil::Mutex::Lock sync(mutex_);
        flag_ = true;
        condition_.notifyAll();
    }

private:
    ZulUtil::Mutex& mutex_;
    ZulUtil::Condition& condition_;
    bool& flag_;
};

TEST(ThreadTest, NotifyWakesAWaiterAndAThreadStartsAndJoinsOnce) {
    ZulUtil::Mutex mutex;
    ZulUtil::Condition condition;
    bool flag = false;
    ZulUtil::ThreadPtr thread = new Notifier(mutex, condition, flag);
    {
        // Taken before the start, so the new thread cannot set the flag until waitFor lets the
        // mutex go.
        ZulUtil::Mutex::Lock sync(mutex);
        thread->start(256 * 1024);
        EXPECT_TRUE(condition.waitFor(sync, std::chrono::seconds(10), [&] { return flag; }));
    }
    thread->join();
    // A thread object is good for one start and one join; repeats throw different exceptions.
    EXPECT_THROW(thread->start(), ZulUtil::ThreadStartedException);
    EXPECT_THROW(thread->join(), ZulUtil::IllegalArgumentException);
}

TEST(ThreadTest, ALockLetsGoAndTakesItsMutexAgainWithinItsScope) {
    ZulUtil::Mutex mutex;
    // Asks from another thread whether the mutex is free. It gives the mutex back if it got it, as
    // the later sync.lock would otherwise block.
    const auto takenByAnother = [&] {
        bool taken = false;
        std::thread other([&] {
            taken = mutex.try_lock();
            if (taken) mutex.unlock();
        });
        other.join();
        return taken;
    };
    ZulUtil::Mutex::Lock sync(mutex);
    EXPECT_FALSE(takenByAnother());
    sync.unlock();
    EXPECT_TRUE(takenByAnother());
    sync.lock();
    EXPECT_FALSE(takenByAnother());
}

TEST(TimeTest, Arithmetic) {
    EXPECT_EQ((Time::seconds(2) - Time::milliSeconds(500)).toMilliSeconds(), 1500);
    EXPECT_LT(Time::milliSeconds(1), Time::milliSeconds(2));
    EXPECT_EQ((Time::milliSeconds(10) * 3).toMicroSeconds(), 30000);
}

}  // namespace
