#include <ZulUtil/RingQueue.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

using ZulUtil::RingQueue;

TEST(RingQueueTest, AllocatesWithTheFirstElementAndReleasesOnlyWhenEmpty) {
    RingQueue<int> q;
    EXPECT_EQ(q.capacity(), 0u);
    q.push_back(1);
    EXPECT_GT(q.capacity(), 0u);
    q.release();  // not empty: kept
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front(), 1);
    q.pop_front();
    EXPECT_GT(q.capacity(), 0u);  // taking out never frees
    q.release();
    EXPECT_EQ(q.capacity(), 0u);
    q.push_back(2);  // usable again after a release
    EXPECT_EQ(q.front(), 2);
}

// From a first ring of one slot and of four.
template <std::uint32_t First>
void checkOrderAcrossWrapAroundAndGrowth() {
    RingQueue<int, First> q;
    int next = 0;
    int expected = 0;
    // Interleaved pushes and pops wrap the head around the ring before it
    // grows, so growth copies a wrapped ring.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 3 + round * 2; ++i) q.push_back(next++);
        for (int i = 0; i < 2 + round; ++i) {
            ASSERT_EQ(q.front(), expected++);
            q.pop_front();
        }
        for (std::size_t i = 0; i < q.size(); ++i) ASSERT_EQ(q[i], expected + static_cast<int>(i));
        ASSERT_EQ(q.back(), next - 1);
    }
    // Taken from the back of a wrapped ring: the rest keeps its order.
    q.pop_back();
    --next;
    ASSERT_EQ(q.back(), next - 1);
    for (std::size_t i = 0; i < q.size(); ++i) ASSERT_EQ(q[i], expected + static_cast<int>(i));
    q.pop_front(q.size() - 1);
    EXPECT_EQ(q.front(), next - 1);
    q.clear();
    EXPECT_TRUE(q.empty());
}

TEST(RingQueueTest, KeepsOrderAcrossWrapAroundAndGrowth) {
    checkOrderAcrossWrapAroundAndGrowth<1>();
    checkOrderAcrossWrapAroundAndGrowth<4>();
}

TEST(RingQueueTest, ATakenElementLetsGoOfWhatItHeld) {
    auto shared = std::make_shared<int>(7);
    RingQueue<std::shared_ptr<int>> q;
    q.push_back(shared);
    q.push_back(shared);
    EXPECT_EQ(shared.use_count(), 3);
    q.pop_front();
    EXPECT_EQ(shared.use_count(), 2);
    q.push_back(shared);
    q.pop_back();
    EXPECT_EQ(shared.use_count(), 2);
    q.clear();
    EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
