#pragma once

#include <chrono>
#include <cstdint>

namespace ZulUtil {

// Lets something that may come in floods (a warning, a question to a peer)
// happen at most once per interval, and counts the occurrences it held back
// so that the next one that goes can say how many there were.
//
// The first occurrence goes, and after it the first one at least `interval`
// after the last one that went; an interval of zero lets every one go.
// Not thread-safe: the owner calls it under its own lock or from one thread.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(Clock::duration interval) noexcept : interval_(interval) {}

    // Whether an occurrence at `now` goes. One that does not is counted;
    // one that does makes the count so far what heldBack() says.
    bool allow(Clock::time_point now = Clock::now()) noexcept {
        if (started_ && now - last_ < interval_) {
            ++pending_;
            return false;
        }
        restart(now);
        return true;
    }

    // The occurrences held back between the last two that went.
    std::uint64_t heldBack() const noexcept { return heldBack_; }

    // Counts `now` as an occurrence that went, without asking: the next
    // one goes an interval after it.
    void restart(Clock::time_point now = Clock::now()) noexcept {
        started_ = true;
        last_ = now;
        heldBack_ = pending_;
        pending_ = 0;
    }

private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool started_ = false;
    std::uint64_t pending_ = 0;   // held back since the last that went
    std::uint64_t heldBack_ = 0;  // held back before it
};

}  // namespace ZulUtil
