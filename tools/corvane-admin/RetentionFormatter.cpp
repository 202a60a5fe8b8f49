#include "RetentionFormatter.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include "AdminError.h"
#include "EventFormatter.h"
#include "StatsFormatter.h"

namespace CorvaneAdmin {

std::string retentionText(const Corvane::RetentionState& s, std::chrono::system_clock::time_point now) {
    return "topic " + jsonQuote(s.name) + ": " + retentionBody(s, now);
}

std::string retentionBody(const Corvane::RetentionState& s, std::chrono::system_clock::time_point now) {
    std::ostringstream out;
    const Corvane::RetentionSetting& r = s.setting;
    if (r.events == 0 && r.seconds == 0 && r.bytes == 0) {
        out << "retains nothing\n";
        return out.str();
    }
    out << "retains";
    const char* sep = " ";
    if (r.events > 0) {
        out << sep << "events " << r.events;
        sep = ", ";
    }
    if (r.seconds > 0) {
        out << sep << "seconds " << r.seconds;
        sep = ", ";
    }
    if (r.bytes > 0) out << sep << "bytes " << r.bytes;
    out << (r.durable ? ", durable" : ", in memory") << '\n';
    out << "  retained: " << s.events << (s.events == 1 ? " event (" : " events (") << formatBytes(s.bytes) << ")";
    if (s.oldestTime > 0) {
        const std::int64_t nowMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        out << ", oldest " << formatDuration(std::max<std::int64_t>(0, nowMs - s.oldestTime) / 1000) << " old";
    }
    out << "; replays " << s.replays << " (" << s.replayed << (s.replayed == 1 ? " event)" : " events)") << '\n';
    return out.str();
}

std::string retentionJson(const Corvane::RetentionState& s) {
    std::ostringstream out;
    out << "{\"name\":" << jsonQuote(s.name) << ",\"events\":" << s.setting.events
        << ",\"seconds\":" << s.setting.seconds << ",\"bytes\":" << s.setting.bytes
        << ",\"durable\":" << (s.setting.durable ? "true" : "false") << ",\"retainedEvents\":" << s.events
        << ",\"retainedBytes\":" << s.bytes << ",\"oldestTime\":" << s.oldestTime << ",\"replays\":" << s.replays
        << ",\"replayed\":" << s.replayed << '}';
    return out.str();
}

std::int64_t parseRetentionCount(const std::string& text, const std::string& option) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
        throw UsageError(option + " must be a whole number of at least 0, not \"" + text + "\"");
    }
    return value;
}

std::int64_t parseRetentionSize(const std::string& text, const std::string& option) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    const std::string unit(end, text.data() + text.size());
    std::int64_t scale = 0;
    if (unit.empty()) {
        scale = 1;
    } else if (unit == "K" || unit == "KiB") {
        scale = std::int64_t{1} << 10;
    } else if (unit == "M" || unit == "MiB") {
        scale = std::int64_t{1} << 20;
    } else if (unit == "G" || unit == "GiB") {
        scale = std::int64_t{1} << 30;
    }
    if (text.empty() || ec != std::errc() || end == text.data() || value < 0 || scale == 0 ||
        value > std::numeric_limits<std::int64_t>::max() / scale) {
        throw UsageError(option + " must be a size of at least 0 (bytes, or with K, M or G), not \"" + text + "\"");
    }
    return value * scale;
}

}  // namespace CorvaneAdmin
