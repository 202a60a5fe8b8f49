/*
 * Reads the steady clock for intervals and the system clock for calendar time, both in whole
 * microseconds; their epochs differ, so their values must not be mixed.
 */
#include <ZulUtil/Time.h>

#include <ostream>

namespace ZulUtil {

Time Time::now() noexcept {
    auto d = std::chrono::steady_clock::now().time_since_epoch();
    return microSeconds(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

Time Time::wallClock() noexcept {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return microSeconds(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::ostream& operator<<(std::ostream& out, Time t) { return out << t.toMilliSeconds() << "ms"; }

}  // namespace ZulUtil
