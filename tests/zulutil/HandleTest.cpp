/*
 * Checks the reference-counting handle: when the object is deleted, what a null handle does, how
 * casts and comparisons behave, and whether the count holds when threads copy handles at once. The
 * tests watch deletions through a counter that outlives the counted objects.
 */
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Its destructor adds one to a counter owned by the test, so a missed or doubled deletion shows in
// the number.
struct Counted : ZulUtil::Shared {
    explicit Counted(std::atomic<int>& d) : deletions(d) {}
    ~Counted() override { ++deletions; }
    std::atomic<int>& deletions;
};
struct Derived : Counted {
    using Counted::Counted;
};
using CountedPtr = ZulUtil::Handle<Counted>;
using DerivedPtr = ZulUtil::Handle<Derived>;

TEST(HandleTest, ObjectIsDeletedOnceWhenLastHandleGoes) {
    std::atomic<int> deletions{0};
    {
        CountedPtr a = new Counted(deletions);
        CountedPtr b = a;
        // A move hands over b's reference without adding one: a and c remain, so the count is 2,
        // and b is null.
        CountedPtr c = std::move(b);
        EXPECT_EQ(a->refCount(), 2);
        EXPECT_FALSE(b);
        a = nullptr;
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(HandleTest, DereferencingNullRaisesWithFileAndLine) {
    CountedPtr p;
    try {
        // The exception comes from the handle's own arrow operator, before refCount is entered, so
        // the file it names is the handle's header.
        p->refCount();
        FAIL() << "no exception";
    } catch (const ZulUtil::NullHandleException& ex) {
        EXPECT_NE(std::string(ex.file()).find("Handle.h"), std::string::npos);
        EXPECT_GT(ex.line(), 0);
        EXPECT_EQ(ex.zul_name(), "ZulUtil::NullHandleException");
    }
    EXPECT_THROW(*p, ZulUtil::NullHandleException);
}

TEST(HandleTest, CastsAndComparisons) {
    std::atomic<int> deletions{0};
    CountedPtr base = new Derived(deletions);
    CountedPtr plain = new Counted(deletions);
    DerivedPtr d = DerivedPtr::dynamicCast(base);
    EXPECT_TRUE(d);
    EXPECT_TRUE(d == base);
    EXPECT_FALSE(DerivedPtr::dynamicCast(plain));
    EXPECT_TRUE(base != plain);
    // For two different objects exactly one order may hold, as sorted containers need.
    EXPECT_TRUE((base < plain) != (plain < base));
    CountedPtr up = d;
    EXPECT_EQ(up.get(), base.get());
}

TEST(HandleTest, CountIsExactUnderConcurrentCopies) {
    std::atomic<int> deletions{0};
    CountedPtr shared = new Counted(deletions);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing by value gives each thread its own handle. All are gone after the joins, so
        // the count must be back at 1.
        threads.emplace_back([shared] {
            for (int i = 0; i < 10000; ++i) {
                CountedPtr copy = shared;
                CountedPtr moved = std::move(copy);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->refCount(), 1);
    shared = nullptr;
    EXPECT_EQ(deletions, 1);
}

}  // namespace
