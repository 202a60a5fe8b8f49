#include <ZulUtil/Monitor.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/RecMutex.h>
#include <ZulUtil/Thread.h>
#include <ZulUtil/Time.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using ZulUtil::Time;

TEST(MonitorTest, TimedWaitTimesOutWithoutNotify) {
    ZulUtil::Monitor<ZulUtil::Mutex> monitor;
    ZulUtil::Monitor<ZulUtil::Mutex>::Lock sync(monitor);
    Time start = Time::now();
    EXPECT_FALSE(monitor.timedWait(Time::milliSeconds(30)));
    EXPECT_GE((Time::now() - start).toMilliSeconds(), 29);
    EXPECT_TRUE(sync.acquired());
}

class Notifier : public ZulUtil::Thread {
public:
    Notifier(ZulUtil::Monitor<ZulUtil::Mutex>& m, bool& flag) : monitor_(m), flag_(flag) {}
    void run() override {
        ZulUtil::Monitor<ZulUtil::Mutex>::Lock sync(monitor_);
        flag_ = true;
        monitor_.notifyAll();
    }

private:
    ZulUtil::Monitor<ZulUtil::Mutex>& monitor_;
    bool& flag_;
};

TEST(MonitorTest, NotifyWakesWaiterStartedOnAThread) {
    ZulUtil::Monitor<ZulUtil::Mutex> monitor;
    bool flag = false;
    ZulUtil::ThreadPtr thread = new Notifier(monitor, flag);
    {
        ZulUtil::Monitor<ZulUtil::Mutex>::Lock sync(monitor);
        thread->start(256 * 1024);
        Time deadline = Time::now() + Time::seconds(10);
        while (!flag && Time::now() < deadline) monitor.timedWait(Time::milliSeconds(100));
        EXPECT_TRUE(flag);
    }
    thread->join();
    EXPECT_THROW(thread->start(), ZulUtil::ThreadStartedException);
    EXPECT_THROW(thread->join(), ZulUtil::IllegalArgumentException);
}

TEST(MonitorTest, ScopedLockReportsAcquiredAndMutexRefusesRelock) {
    ZulUtil::Mutex mutex;
    ZulUtil::Mutex::Lock sync(mutex);
    EXPECT_TRUE(sync.acquired());
    EXPECT_THROW(mutex.lock(), ZulUtil::ThreadLockedException);
    sync.release();
    EXPECT_TRUE(!sync.acquired());
    EXPECT_TRUE(sync.tryAcquire());

    ZulUtil::RecMutex rec;
    ZulUtil::RecMutex::Lock outer(rec);
    ZulUtil::RecMutex::Lock inner(rec);
    EXPECT_TRUE(inner.acquired());
}

TEST(MonitorTest, TimeArithmetic) {
    EXPECT_EQ((Time::seconds(2) - Time::milliSeconds(500)).toMilliSeconds(), 1500);
    EXPECT_LT(Time::milliSeconds(1), Time::milliSeconds(2));
    EXPECT_EQ((Time::milliSeconds(10) * 3).toMicroSeconds(), 30000);
}

}  // namespace
