// The service-wide bound on undelivered events: charging, and making room
// by asking the account that holds the most to give its memory back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MemoryBudget.h"
#include "ServiceTestSupport.h"

using namespace Corvane;

namespace {

// A holder that charges what it is told to and, asked to give back, gives
// back `share` of what it holds (all of it by default).
class FakeHolder final : public MemoryBudget::Holder {
public:
    FakeHolder(const MemoryBudgetPtr& budget, std::string name, std::vector<std::string>& asked, double share = 1.0)
        : name_(std::move(name)), asked_(asked), share_(share), account(budget, *this) {}
    std::string memoryHolderName() const override { return name_; }
    void giveBackMemory() override {
        asked_.push_back(name_);
        account.release(static_cast<std::size_t>(static_cast<double>(account.charged()) * share_));
    }

private:
    const std::string name_;
    std::vector<std::string>& asked_;
    const double share_;

public:
    MemoryBudget::Account account;
};

class MemoryBudgetTest : public ::testing::Test {
protected:
    CorvaneTest::CapturingLoggerPtr logger_ = new CorvaneTest::CapturingLogger;
    MemoryBudgetPtr budget_ = new MemoryBudget(10 * 1024, "S.Delivery.MemoryMax", logger_);
    std::vector<std::string> asked_;
};

}  // namespace

TEST_F(MemoryBudgetTest, ChargesFitUpToTheBoundAndEndWithTheirAccount) {
    {
        FakeHolder a(budget_, "a", asked_);
        EXPECT_TRUE(a.account.tryCharge(6 * 1024));
        EXPECT_TRUE(a.account.tryCharge(4 * 1024));
        EXPECT_FALSE(a.account.tryCharge(1));
        EXPECT_FALSE(a.account.tryCharge(std::size_t(-1)));  // no wrap-around
        EXPECT_EQ(budget_->usedBytes(), 10u * 1024);
        a.account.release(1024);
        EXPECT_EQ(a.account.charged(), 9u * 1024);
        EXPECT_TRUE(a.account.tryCharge(1024));
    }
    // An account that ends gives back what it still held.
    EXPECT_EQ(budget_->usedBytes(), 0u);
}

TEST_F(MemoryBudgetTest, MakingRoomAsksTheLargestHolderFirstAndNamesTheBound) {
    FakeHolder small(budget_, "subscriber small", asked_);
    FakeHolder large(budget_, "subscriber large", asked_);
    FakeHolder middle(budget_, "subscriber middle", asked_);
    ASSERT_TRUE(small.account.tryCharge(1024));
    ASSERT_TRUE(large.account.tryCharge(6 * 1024));
    ASSERT_TRUE(middle.account.tryCharge(3 * 1024));

    ASSERT_FALSE(small.account.tryCharge(2048));
    EXPECT_TRUE(budget_->makeRoom(2048));
    EXPECT_EQ(asked_, std::vector<std::string>({"subscriber large"}));
    EXPECT_TRUE(small.account.tryCharge(2048));
    EXPECT_EQ(budget_->reclaimed(), 1u);

    const auto warnings = logger_->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("S.Delivery.MemoryMax = 10 KiB"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("subscriber large holds the most, 6 KiB"), std::string::npos) << warnings[0];
}

TEST_F(MemoryBudgetTest, EachHolderIsAskedOnceAndMakingRoomFailsWhenNothingMoreIsGivenBack) {
    FakeHolder a(budget_, "a", asked_, 0.5);
    FakeHolder b(budget_, "b", asked_, 0.0);
    ASSERT_TRUE(a.account.tryCharge(4 * 1024));
    ASSERT_TRUE(b.account.tryCharge(6 * 1024));
    // b gives nothing, a half of its 4 KiB: 8 KiB stay, 3 KiB do not fit.
    EXPECT_FALSE(budget_->makeRoom(3 * 1024));
    EXPECT_EQ(asked_, std::vector<std::string>({"b", "a"}));
    EXPECT_EQ(budget_->usedBytes(), 8u * 1024);
    // What fits needs nobody to give anything back.
    asked_.clear();
    EXPECT_TRUE(budget_->makeRoom(2 * 1024));
    EXPECT_TRUE(asked_.empty());
}
