#pragma once

#include <ZulUtil/ZulUtilExport.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace ZulUtil {

// A point or a span of time in microseconds. now() reads a monotonic clock,
// so timed waits are not disturbed when the wall clock is set.
class ZULUTIL_API Time {
public:
    constexpr Time() noexcept = default;

    static Time now() noexcept;
    // The wall-clock time, for timestamps meant for people.
    static Time wallClock() noexcept;

    static constexpr Time seconds(std::int64_t s) noexcept { return Time(s * 1000000); }
    static constexpr Time milliSeconds(std::int64_t ms) noexcept { return Time(ms * 1000); }
    static constexpr Time microSeconds(std::int64_t us) noexcept { return Time(us); }

    constexpr std::int64_t toSeconds() const noexcept { return usec_ / 1000000; }
    constexpr std::int64_t toMilliSeconds() const noexcept { return usec_ / 1000; }
    constexpr std::int64_t toMicroSeconds() const noexcept { return usec_; }
    constexpr double toMilliSecondsDouble() const noexcept { return usec_ / 1000.0; }

    std::chrono::microseconds toDuration() const noexcept { return std::chrono::microseconds(usec_); }

    constexpr Time operator+(Time o) const noexcept { return Time(usec_ + o.usec_); }
    constexpr Time operator-(Time o) const noexcept { return Time(usec_ - o.usec_); }
    constexpr Time operator-() const noexcept { return Time(-usec_); }
    constexpr Time& operator+=(Time o) noexcept {
        usec_ += o.usec_;
        return *this;
    }
    constexpr Time& operator-=(Time o) noexcept {
        usec_ -= o.usec_;
        return *this;
    }
    constexpr Time operator*(std::int64_t k) const noexcept { return Time(usec_ * k); }
    constexpr Time operator/(std::int64_t k) const noexcept { return Time(usec_ / k); }
    constexpr auto operator<=>(const Time&) const noexcept = default;

private:
    constexpr explicit Time(std::int64_t usec) noexcept : usec_(usec) {}
    std::int64_t usec_ = 0;
};

// Writes the span in milliseconds, for instance "1500ms".
ZULUTIL_API std::ostream& operator<<(std::ostream& out, Time t);

}  // namespace ZulUtil
