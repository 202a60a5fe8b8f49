// A subscriber built from a newer definition than its publisher: an event
// it cannot decode is counted and warned about, never lost without a word,
// and the events it can decode still arrive.
#include <FeedV1.h>
#include <FeedV2.h>
#include <Zul/RuntimeStats.h>
#include <Zul/Zul.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/RuntimeFixture.h"

namespace {

// Counts what was decoded and reached it, without looking at the values. The counters are atomic
// because the adapter's threads raise them while the test polls.
class FeedV2I : public FeedV2::Feed {
public:
    void reading(const FeedV2::Reading&, const Zul::Current&) override { ++readings; }
    void alarm(const std::string&, const Zul::Current&) override { ++alarms; }
    std::atomic<int> readings{0};
    std::atomic<int> alarms{0};
};

TEST(RecordVersionTest, AnOlderEventIsCountedAndWarnedAboutAndLaterEventsArrive) {
    RuntimeTest::WarningLoggerPtr logger = new RuntimeTest::WarningLogger;
    Zul::InitOptions options;
    options.logger = logger;
    // A long interval holds back the repeated warning, so two undecodable events give exactly one.
    Zul::StringSeq args{"--Zul.Warn.Interval=600000"};
    Zul::CommunicatorPtr subscriberSide = Zul::initialize(args, options);
    Zul::CommunicatorPtr publisherSide = Zul::initialize();
    auto adapter = subscriberSide->createObjectAdapterWithEndpoints("Feed", "tcp://127.0.0.1:0");
    ZulUtil::Handle<FeedV2I> servant = new FeedV2I;
    Zul::ObjectPrx proxy = adapter->add(servant, {"feed", ""});
    adapter->activate();

    // uncheckedCast does not ask the servant for its type, which is what lets a FeedV1 proxy call
    // a FeedV2 servant.
    auto feed = FeedV1::FeedPrx::uncheckedCast(publisherSide->stringToProxy(proxy->zul_toString()))->zul_oneway();
    // FeedV1's Reading has a number and a value, while FeedV2's has a text after them. The FeedV2
    // servant therefore runs out of bytes when it reads this event.
    feed->reading(FeedV1::Reading{7, 21.5});
    feed->reading(FeedV1::Reading{8, 21.75});
    feed->alarm("too warm");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The alarm is sent last, and the test relies on requests being handled in the order sent:
    // once it has arrived, both readings have been dealt with and the counts below are final.
    while (servant->alarms == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(servant->alarms, 1);
    EXPECT_EQ(servant->readings, 0);
    EXPECT_EQ(Zul::runtimeStats(subscriberSide).requestsUndecodable, 2);
    // Both were counted; the second fell within the warning interval.
    const auto warnings = logger->take();
    // ASSERT, because the lines below read warnings[0].
    ASSERT_EQ(warnings.size(), 1u);
    // The text stops at the colon because the publisher's port differs from run to run.
    EXPECT_NE(warnings[0].find("dropped a oneway request from 127.0.0.1:"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("`reading' for feed could not be decoded"), std::string::npos) << warnings[0];

    publisherSide->destroy();
    subscriberSide->destroy();
}

class FeedV1I : public FeedV1::Feed {
public:
    // Keeps only the sequence number, which is enough to tell that the event arrived and was
    // decoded.
    void reading(const FeedV1::Reading& r, const Zul::Current&) override { last = r.seq; }
    void alarm(const std::string&, const Zul::Current&) override {}
    std::atomic<std::int64_t> last{0};
};

TEST(RecordVersionTest, ANewerEventReachesAnOlderSubscriberWithoutTheFieldItDoesNotKnow) {
    Zul::CommunicatorPtr communicator = Zul::initialize();
    Zul::CommunicatorPtr caller = Zul::initialize();
    auto adapter = communicator->createObjectAdapterWithEndpoints("Feed", "tcp://127.0.0.1:0");
    ZulUtil::Handle<FeedV1I> servant = new FeedV1I;
    Zul::ObjectPrx proxy = adapter->add(servant, {"feed", ""});
    adapter->activate();
    auto feed = FeedV2::FeedPrx::uncheckedCast(caller->stringToProxy(proxy->zul_toString()));
    // The third field travels as extra bytes after the two that FeedV1 knows. They are passed over
    // and, as checked below, do not count as undecodable, so adding a field at the end works in
    // this direction only.
    feed->reading(FeedV2::Reading{9, 1.5, "celsius"});
    // This proxy is twoway, so the call has returned only after the servant ran and the value can
    // be read at once.
    EXPECT_EQ(servant->last, 9);
    EXPECT_EQ(Zul::runtimeStats(communicator).requestsUndecodable, 0);
    caller->destroy();
    communicator->destroy();
}

TEST(RecordVersionTest, ATwowayCallerIsToldItsRequestCouldNotBeDecoded) {
    Zul::CommunicatorPtr communicator = Zul::initialize();
    Zul::CommunicatorPtr caller = Zul::initialize();
    auto adapter = communicator->createObjectAdapterWithEndpoints("Feed", "tcp://127.0.0.1:0");
    // The test keeps no handle of its own here; the adapter holds the servant for as long as it is
    // needed.
    Zul::ObjectPrx proxy = adapter->add(new FeedV2I, {"feed", ""});
    adapter->activate();
    auto feed = FeedV1::FeedPrx::uncheckedCast(caller->stringToProxy(proxy->zul_toString()));
    try {
        // The same mismatch as in the first test, but with a caller waiting for a reply: the
        // failure comes back as an exception whose `unknown` text names the operation and the
        // object.
        feed->reading(FeedV1::Reading{1, 0.5});
        FAIL() << "no exception";
    } catch (const Zul::UnknownLocalException& ex) {
        EXPECT_NE(ex.unknown.find("`reading' for feed could not be decoded"), std::string::npos) << ex.unknown;
    }
    // The failed request is counted here as well, whether or not a caller was told about it.
    EXPECT_EQ(Zul::runtimeStats(communicator).requestsUndecodable, 1);
    caller->destroy();
    communicator->destroy();
}

}  // namespace
