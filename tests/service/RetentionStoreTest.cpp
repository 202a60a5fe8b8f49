// The retained events of one topic on their own: the bounds, the memory
// they charge to the service's budget, and the codecs of their stored
// records, including bytes that do not decode.

#include <Zul/LocalException.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "RetainedEvents.h"
#include "RetentionStore.h"
#include "ServiceTestSupport.h"

namespace {

using namespace Corvane;

// Everything in the event follows from n, so a test can tell events apart and predict their
// fields: n = 7 gives "op7", cost 7, forwarded because 7 is odd, and context n = "7". The first
// two data bytes are overwritten with the low and the next byte of n, so size must be at least 2.
EventPtr eventOf(std::uint32_t n, std::size_t size = 16) {
    Zul::ByteSeq data(size, static_cast<Zul::Byte>(n));
    data[0] = static_cast<Zul::Byte>(n & 0xff);
    data[1] = static_cast<Zul::Byte>(n >> 8);
    return Event::create(n % 2 == 1, static_cast<std::int32_t>(n), "op" + std::to_string(n),
                         Zul::OperationMode::Nonmutating, data, {{"n", std::to_string(n)}});
}

std::vector<std::string> opsOf(const std::vector<EventPtr>& events) {
    std::vector<std::string> ops;
    for (const EventPtr& e : events) ops.push_back(e->op);
    return ops;
}

// Takes the mutex itself, so the caller must not hold it. SIZE_MAX asks for everything retained,
// and the call counts as one replay in what describe() reports.
std::vector<EventPtr> replayAll(RetainedEvents& retained) {
    ZulUtil::Mutex::Lock sync(retained.mutex());
    return retained.replayLocked(SIZE_MAX);
}

// Appends the events from up to but not including to, under one lock for the whole run.
void publish(RetainedEvents& retained, std::uint32_t from, std::uint32_t to, std::size_t size = 16) {
    ZulUtil::Mutex::Lock sync(retained.mutex());
    for (std::uint32_t n = from; n < to; ++n) retained.appendLocked(Event::keepable(eventOf(n, size)));
}

TEST(RetainedEventsTest, TheFirstBoundReachedWinsAndOffDropsEverything) {
    RetainedEvents retained("t", nullptr, 1 << 20);
    EXPECT_FALSE(retained.on());
    // The first field bounds the number of events; the zero bytes bound does not limit, since
    // three events stay.
    retained.configure(RetentionSetting{3, 0, 0, false});
    ASSERT_TRUE(retained.on());
    publish(retained, 0, 10);
    EXPECT_EQ(opsOf(replayAll(retained)), (std::vector<std::string>{"op7", "op8", "op9"}));
    {
        ZulUtil::Mutex::Lock sync(retained.mutex());
        // With a limit below what is retained, the newest events are chosen, not the oldest.
        EXPECT_EQ(opsOf(retained.replayLocked(1)), (std::vector<std::string>{"op9"}));
        EXPECT_TRUE(retained.replayLocked(0).empty());
    }

    // A bytes bound below what three events take keeps fewer.
    const std::size_t one = RetainedEvents::costOf(*Event::keepable(eventOf(10, 4000)));
    // Room for two and a half events of this size: op10 to op12 would pass the count bound of 3,
    // but the third exceeds the bytes, so op10 goes.
    retained.configure(RetentionSetting{3, 0, static_cast<std::int64_t>(2 * one + one / 2), false});
    publish(retained, 10, 13, 4000);
    EXPECT_EQ(opsOf(replayAll(retained)), (std::vector<std::string>{"op11", "op12"}));
    RetentionState state;
    retained.describe(state);
    EXPECT_EQ(state.events, 2);
    EXPECT_EQ(state.bytes, static_cast<std::int64_t>(2 * one));
    // The four replays are the two replayAll() calls and the two direct ones; the one limited to 0
    // counts too, though it adds no events.
    EXPECT_EQ(state.replays, 4);
    EXPECT_EQ(state.replayed, 3 + 1 + 0 + 2);

    retained.configure(RetentionSetting{});
    EXPECT_FALSE(retained.on());
    EXPECT_TRUE(replayAll(retained).empty());
}

TEST(RetainedEventsTest, TheServiceMemoryBoundIsChargedAndRetainedEventsGiveWay) {
    const std::size_t one = RetainedEvents::costOf(*Event::keepable(eventOf(0, 1000)));
    MemoryBudgetPtr budget =
        new MemoryBudget(4 * one + one / 2, "B.Delivery.MemoryMax", new CorvaneTest::CapturingLogger);
    {
        RetainedEvents retained("t", nullptr, 1 << 30, budget);
        // Ten events stay far below this bound of 100, so the budget of four and a half events is
        // what limits.
        retained.configure(RetentionSetting{100, 0, 0, false});
        publish(retained, 0, 10, 1000);
        // At most four fit: the oldest gave way to each new one.
        EXPECT_EQ(opsOf(replayAll(retained)), (std::vector<std::string>{"op6", "op7", "op8", "op9"}));
        EXPECT_EQ(budget->usedBytes(), 4 * one);

        // The budget asks the largest holder for memory: the older half goes.
        struct Queue final : MemoryBudget::Holder {
            std::string memoryHolderName() const override { return "a queue"; }
            // Gives nothing back, so whatever room makeRoom() finds must come from the retained
            // events.
            void giveBackMemory() override {}
        } queue;
        MemoryBudget::Account other(budget, queue);
        // Four events are charged and two more make six, above four and a half. Once the older two
        // are gone, two plus two fit.
        EXPECT_FALSE(other.tryCharge(2 * one));
        EXPECT_TRUE(budget->makeRoom(2 * one));
        EXPECT_EQ(opsOf(replayAll(retained)), (std::vector<std::string>{"op8", "op9"}));
        EXPECT_TRUE(other.tryCharge(2 * one));
        // Without this the account would still hold two events' worth, and the check for 0 used
        // bytes below would fail.
        other.release(2 * one);

        retained.configure(RetentionSetting{});
        EXPECT_EQ(budget->usedBytes(), 0u);
    }
}

TEST(RetentionStoreTest, RecordsRoundTripAndKeysOrderByTopicThenPublishOrder) {
    RetainedRecord record{1767225600123, eventOf(7, 300)};
    Durolith::Value bytes;
    RetainedRecordCodec::write(record, bytes, nullptr);
    RetainedRecord back;
    RetainedRecordCodec::read(back, bytes, nullptr);
    EXPECT_EQ(back.timeMs, record.timeMs);
    EXPECT_EQ(back.event->forwarded, true);
    EXPECT_EQ(back.event->cost, 7);
    EXPECT_EQ(back.event->op, "op7");
    EXPECT_EQ(back.event->mode, Zul::OperationMode::Nonmutating);
    EXPECT_EQ(back.event->context, (Zul::Context{{"n", "7"}}));
    EXPECT_TRUE(std::ranges::equal(back.event->data(), record.event->data()));
    EXPECT_TRUE(std::ranges::equal(back.event->deliveryHead(), record.event->deliveryHead()));

    auto key = [](const std::string& topic, std::uint64_t seq) {
        Durolith::Key k;
        RetainedKeyCodec::write(RetainedKey{topic, seq}, k, nullptr);
        return k;
    };
    // 255 and 256 differ in more than the lowest byte: stored low byte first, 256 would begin with
    // 00 and sort before 255 in a bytewise comparison.
    EXPECT_LT(key("a", 255), key("a", 256));
    EXPECT_LT(key("a", 1), key("a", std::uint64_t{1} << 40));
    // The topic decides before the number does: even the highest number of "a" comes before the
    // first of "b".
    EXPECT_LT(key("a", ~std::uint64_t{0}), key("b", 0));
    RetainedKey readKey;
    // Eight different bytes, so that a swapped or lost one shows in the number read back.
    RetainedKeyCodec::read(readKey, key("topic", 0x0102030405060708), nullptr);
    EXPECT_EQ(readKey.topic, "topic");
    EXPECT_EQ(readKey.seq, 0x0102030405060708u);

    // No field is zero or false, so one that the codec skipped would not go unnoticed. The value
    // still holds the record written above, and the round trip relies on write() replacing it.
    RetentionSetting setting{5, 60, 1 << 20, true};
    RetentionSettingCodec::write(setting, bytes, nullptr);
    RetentionSetting readSetting;
    RetentionSettingCodec::read(readSetting, bytes, nullptr);
    EXPECT_EQ(readSetting, setting);
}

TEST(RetentionStoreTest, BytesThatDoNotDecodeRaiseMarshalException) {
    Durolith::Value value;
    RetainedRecordCodec::write(RetainedRecord{1, eventOf(3, 40)}, value, nullptr);
    // Tries each proper prefix, from the empty value to one byte short; the length is printed if a
    // prefix is accepted.
    for (std::size_t cut = 0; cut < value.size(); ++cut) {
        const Durolith::Value truncated(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(cut));
        RetainedRecord record;
        EXPECT_THROW(RetainedRecordCodec::read(record, truncated, nullptr), Zul::MarshalException) << cut;
    }
    // An in-parameter size far beyond the bytes is refused before anything
    // is allocated: the size is the last field before the data.
    Durolith::Value huge = value;
    // Removes the 40 data bytes and the single byte that held their size. The five bytes put there
    // instead are 0xff and then, low byte first, 0x7fffffff, or 2147483647.
    huge.resize(huge.size() - 40 - 1);
    huge.insert(huge.end(), {0xff, 0xff, 0xff, 0xff, 0x7f});
    const std::int32_t size = static_cast<std::int32_t>(huge.size());
    // Kept in step with the new length, so that a mismatch here is not what raises the exception
    // in place of the inner size.
    std::memcpy(huge.data(), &size, 4);  // the encapsulation's own size
    RetainedRecord record;
    EXPECT_THROW(RetainedRecordCodec::read(record, huge, nullptr), Zul::MarshalException);

    Durolith::Key key;
    RetainedKeyCodec::write(RetainedKey{"t", 1}, key, nullptr);
    key.pop_back();
    RetainedKey readKey;
    EXPECT_THROW(RetainedKeyCodec::read(readKey, key, nullptr), Zul::MarshalException);
}

}  // namespace
