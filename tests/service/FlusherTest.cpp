// The flush thread: its interval property, passes only while something is
// registered, the count in its trace line, removal, failures that must not
// end it, and stop.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Flusher.h"
#include "ServiceTestSupport.h"

using namespace Corvane;

namespace {

class FakeFlushable : public Flushable {
public:
    explicit FakeFlushable(bool throwing = false) : throwing_(throwing) {}
    ~FakeFlushable() override { *alive_ = false; }
    bool inactive() const override {
        if (throwing_) throw std::runtime_error("state unreadable");
        return inactive_;
    }
    bool equals(const Flushable& other) const override { return &other == this; }
    void deactivate() { inactive_ = true; }
    // True while this flushable exists; kept by whoever asks, not the flushable.
    std::shared_ptr<const std::atomic<bool>> alive() const { return alive_; }

private:
    const bool throwing_;
    std::atomic<bool> inactive_{false};
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
using FakeFlushablePtr = ZulUtil::Handle<FakeFlushable>;

class FlusherTest : public ::testing::Test {
protected:
    void start(const std::map<std::string, std::string>& properties) {
        logger_ = new CorvaneTest::CapturingLogger;
        communicator_ = CorvaneTest::makeCommunicator(properties, logger_);
        traceLevels_ = new TraceLevels("S", communicator_->getProperties(), logger_);
        flusher_ = new Flusher(communicator_, traceLevels_, "S");
    }
    void TearDown() override {
        if (flusher_) flusher_->stop();
        if (communicator_) communicator_->destroy();
    }
    bool waitForCount(const std::string& text) {
        return logger_->waitForTraces("Flush", 1, [&](const std::string& m) { return m == text; });
    }
    // Lets `passes` flush intervals go by, counted by a second flusher of
    // the same interval that has one flushable registered: a pass that the
    // flusher under test would run in that time has run by then.
    void letIntervalsGoBy(std::size_t passes) {
        CorvaneTest::CapturingLoggerPtr logger = new CorvaneTest::CapturingLogger;
        CorvaneTest::CommunicatorGuard communicator(CorvaneTest::makeCommunicator(
            {{"S.Flush.Timeout", std::to_string(flusher_->timeout())}, {"S.Trace.Flush", "1"}}, logger));
        FlusherPtr clock =
            new Flusher(communicator.get(), new TraceLevels("S", communicator->getProperties(), logger), "S");
        clock->add(new FakeFlushable);
        EXPECT_TRUE(logger->waitForTraces("Flush", passes, [](const std::string&) { return true; }));
        clock->stop();
    }
    // Drops `handle` and says whether that destroyed the flushable, that is
    // whether nothing else, the flusher included, still held it.
    static bool lastHandle(FakeFlushablePtr& handle) {
        const auto alive = handle->alive();
        handle = nullptr;
        return !*alive;
    }

    CorvaneTest::CapturingLoggerPtr logger_;
    Zul::CommunicatorPtr communicator_;
    TraceLevelsPtr traceLevels_;
    FlusherPtr flusher_;
};

}  // namespace

TEST_F(FlusherTest, TheIntervalComesFromItsPropertyWithADefaultAndAFloor) {
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"", 1000}, {"250", 250}, {"100", 100}, {"99", 100}, {"50", 100}, {"0", 100}, {"-5", 100}, {"60000", 60000},
    };
    for (const auto& [value, timeout] : cases) {
        SCOPED_TRACE(value);
        // Read under the service's name only: another service's setting
        // (here one named Corvane) is not this one's.
        std::map<std::string, std::string> properties = {{"Corvane.Flush.Timeout", "7000"}};
        if (!value.empty()) properties["S.Flush.Timeout"] = value;
        start(properties);
        EXPECT_EQ(flusher_->timeout(), timeout);
        TearDown();
        flusher_ = nullptr;
        communicator_ = nullptr;
    }
}

TEST_F(FlusherTest, PassesRunOnlyWhileSomethingIsRegisteredAndTraceTheCountLeft) {
    start({{"S.Flush.Timeout", "100"}, {"S.Trace.Flush", "1"}});

    // Nothing registered: the thread waits without a time limit.
    letIntervalsGoBy(3);
    EXPECT_EQ(logger_->traces("Flush").size(), 0u);

    FakeFlushablePtr a = new FakeFlushable;
    FakeFlushablePtr b = new FakeFlushable;
    FakeFlushablePtr c = new FakeFlushable;
    flusher_->add(a);
    flusher_->add(b);
    flusher_->add(c);
    ASSERT_TRUE(waitForCount("3 object(s)"));

    // An inactive flushable is dropped by the next pass; a removed one is
    // gone before it.
    b->deactivate();
    ASSERT_TRUE(waitForCount("2 object(s)"));
    flusher_->remove(a);
    ASSERT_TRUE(waitForCount("1 object(s)"));
    c->deactivate();
    ASSERT_TRUE(waitForCount("0 object(s)"));

    // With the list empty again, no further pass runs.
    std::size_t passes = logger_->traces("Flush").size();
    letIntervalsGoBy(3);
    EXPECT_EQ(logger_->traces("Flush").size(), passes);
    EXPECT_TRUE(lastHandle(a));
    EXPECT_TRUE(lastHandle(b));
}

TEST_F(FlusherTest, RemoveDropsEveryEqualRegistrationAndIgnoresUnknownOnes) {
    start({{"S.Flush.Timeout", "100"}, {"S.Trace.Flush", "1"}});
    FakeFlushablePtr twice = new FakeFlushable;
    FakeFlushablePtr keep = new FakeFlushable;
    flusher_->add(twice);
    flusher_->add(twice);
    flusher_->add(keep);
    flusher_->remove(new FakeFlushable);
    flusher_->remove(nullptr);
    ASSERT_TRUE(waitForCount("3 object(s)"));
    flusher_->remove(twice);
    ASSERT_TRUE(waitForCount("1 object(s)"));
    EXPECT_TRUE(lastHandle(twice));
}

TEST_F(FlusherTest, AFailingPassIsLoggedAsAnErrorAndTheThreadKeepsFlushing) {
    start({{"S.Flush.Timeout", "100"}, {"S.Trace.Flush", "1"}});
    FakeFlushablePtr broken = new FakeFlushable(true);
    FakeFlushablePtr good = new FakeFlushable;
    flusher_->add(broken);
    flusher_->add(good);

    // Several passes fail on the broken flushable and each one is reported.
    ASSERT_TRUE(logger_->waitForErrors(3));
    auto errors = logger_->errors();
    EXPECT_NE(errors[0].find("state unreadable"), std::string::npos) << errors[0];

    // The thread still runs passes: a later change is seen.
    good->deactivate();
    ASSERT_TRUE(waitForCount("1 object(s)"));
}

TEST_F(FlusherTest, StopEndsTheThreadAndReleasesTheRegisteredFlushables) {
    start({{"S.Flush.Timeout", "60000"}});
    FakeFlushablePtr a = new FakeFlushable;
    flusher_->add(a);
    flusher_->add(a);
    flusher_->stop();
    EXPECT_TRUE(lastHandle(a));
    flusher_ = nullptr;
}

TEST_F(FlusherTest, AddAndRemoveFromManyThreadsWhilePassesRun) {
    start({{"S.Flush.Timeout", "100"}, {"S.Trace.Flush", "1"}});
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::vector<FakeFlushablePtr>> all(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<FakeFlushablePtr>& mine = all[static_cast<std::size_t>(t)];
            for (int i = 0; i < kRounds; ++i) {
                FakeFlushablePtr f = new FakeFlushable;
                flusher_->add(f);
                mine.push_back(f);
                if (i % 3 == 0) f->deactivate();
                if (i % 2 == 0) flusher_->remove(mine[static_cast<std::size_t>(i / 2)]);
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1 + t));
            }
            for (const auto& f : mine) flusher_->remove(f);
        });
    }
    for (auto& th : threads) th.join();
    // Every registration was removed, so the flusher holds none of them.
    for (auto& mine : all) {
        for (auto& f : mine) EXPECT_TRUE(lastHandle(f));
    }
}
