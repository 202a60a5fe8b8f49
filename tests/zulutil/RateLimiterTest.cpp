/*
 * Drives the rate limiter through tables of timed steps, passing the time in so that no test has
 * to sleep. After every step it compares the held-back count, which keeps its value until the next
 * event goes or a restart happens.
 */
#include <ZulUtil/RateLimiter.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using ZulUtil::RateLimiter;
using namespace std::chrono_literals;

// One call on the limiter and what must hold after it. In a restart step the allowed value is not
// looked at.
struct Step {
    std::chrono::milliseconds at;  // since the clock's epoch: the first step at 0 must go too
    bool restart;                  // restart() there instead of allow()
    bool allowed;
    std::uint64_t heldBack;  // after the step
};

TEST(RateLimiterTest, LetsOneGoAnIntervalAndCountsTheRest) {
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        std::vector<Step> steps;
    };
    // In the first case 1 ms and 99 ms are refused, so 100 ms goes and reports 2. The refusal at
    // 150 ms leaves that 2 standing, and 500 ms then reports 1.
    const std::vector<Case> cases = {
        {"the first goes, those within the interval are counted, the next one after says how many",
         100ms,
         {{0ms, false, true, 0},
          {1ms, false, false, 0},
          {99ms, false, false, 0},
          {100ms, false, true, 2},
          {150ms, false, false, 2},
          {500ms, false, true, 1},
          {1000ms, false, true, 0}}},
        {"the interval counts from the last one that went, not the last one asked",
         100ms,
         {{0ms, false, true, 0}, {90ms, false, false, 0}, {180ms, false, true, 1}, {270ms, false, false, 1}}},
        {"a restart counts as one that went and hands on the count",
         100ms,
         {{0ms, false, true, 0},
          {10ms, false, false, 0},
          {50ms, true, true, 1},
          {140ms, false, false, 1},
          {150ms, false, true, 1}}},
        {"a restart before the first holds the first back for an interval",
         100ms,
         {{0ms, true, true, 0}, {50ms, false, false, 0}, {100ms, false, true, 1}}},
        {"an interval of zero lets every one go", 0ms, {{0ms, false, true, 0}, {0ms, false, true, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The steps of a case share one limiter, so their order matters.
        RateLimiter limiter(c.interval);
        for (const Step& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.at.count()) + " ms");
            const RateLimiter::Clock::time_point now(step.at);
            if (step.restart) {
                limiter.restart(now);
            } else {
                EXPECT_EQ(limiter.allow(now), step.allowed);
            }
            EXPECT_EQ(limiter.heldBack(), step.heldBack);
        }
    }
}

}  // namespace
