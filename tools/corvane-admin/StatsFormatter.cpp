#include "StatsFormatter.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "EventFormatter.h"

namespace CorvaneAdmin {

namespace {

// Zero stands for "no such time" in the metrics, so it must not be formatted as a date in 1970.
std::string when(std::int64_t millis) {
    if (millis == 0) return "never";
    return formatLocalTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
}

std::string quotedText(const std::string& text) { return jsonQuote(text); }

// Small rates keep one decimal, so that slow traffic does not show as zero: 12.34 gives "12.3".
// From 100 on the fraction is dropped, and an exact zero is a plain "0".
std::string rateText(double rate) {
    char buf[32];
    if (rate >= 100 || rate == 0) {
        std::snprintf(buf, sizeof buf, "%.0f", rate);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", rate);
    }
    return buf;
}

// A width of 0 means no limit, so it has to be tested before the length is compared.
std::string cut(const std::string& text, std::size_t width) {
    if (width == 0 || text.size() <= width) return text;
    return text.substr(0, width);
}

// A name as it can stand in a table cell: control bytes escaped.
std::string cell(const std::string& text) {
    // jsonQuote does the escaping; the first and last characters, its surrounding quotes, are
    // taken off again because a table cell needs none.
    std::string q = jsonQuote(text);
    return q.substr(1, q.size() - 2);
}

// Cuts text that is too long, unlike padLeft, so that a long name cannot push the columns after it
// to the right.
std::string padRight(const std::string& text, std::size_t width) {
    if (text.size() >= width) return text.substr(0, width);
    return text + std::string(width - text.size(), ' ');
}

// Used for numbers, which are never shortened: a cut number would read as a different, valid one.
// A value wider than its column shifts the rest of its row instead.
std::string padLeft(const std::string& text, std::size_t width) {
    if (text.size() >= width) return text;
    return std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::string formatBytes(std::int64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Divides until the value is below 1024 or the last unit is reached, so very large counts stay
    // in TiB. 5242880 is divided twice and gives "5.0 MiB". A negative count never enters the loop
    // and prints as plain bytes.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    if (unit == 0) {
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
    }
    return buf;
}

std::string formatDuration(std::int64_t seconds) {
    // A start time later than the caller's clock gives a negative span, which is shown as "0s".
    if (seconds < 0) seconds = 0;
    char buf[48];
    // Hours are not folded into days, so 90000 seconds gives "25h00m00s". Units after the leading
    // one are padded to two digits: 125 seconds gives "2m05s".
    const long long h = seconds / 3600;
    const int m = static_cast<int>((seconds / 60) % 60);
    const int s = static_cast<int>(seconds % 60);
    if (h > 0) {
        std::snprintf(buf, sizeof buf, "%lldh%02dm%02ds", h, m, s);
    } else if (m > 0) {
        std::snprintf(buf, sizeof buf, "%dm%02ds", m, s);
    } else {
        std::snprintf(buf, sizeof buf, "%ds", s);
    }
    return buf;
}

std::string processJson(const Corvane::ProcessMetrics& p) {
    std::ostringstream out;
    out << "{\"startTime\":" << p.startTime << ",\"connections\":" << p.connections
        << ",\"connectionsTotal\":" << p.connectionsTotal << ",\"bytesIn\":" << p.bytesIn
        << ",\"bytesOut\":" << p.bytesOut << ",\"messagesIn\":" << p.messagesIn << ",\"messagesOut\":" << p.messagesOut
        << ",\"dispatchBusyMicros\":" << p.dispatchBusy << ",\"ioBusyMicros\":" << p.ioBusy
        << ",\"residentBytes\":" << p.residentBytes << '}';
    return out.str();
}

std::string topicJson(const Corvane::TopicMetrics& t) {
    std::ostringstream out;
    out << "{\"name\":" << quotedText(t.name) << ",\"published\":" << t.published << ",\"delivered\":" << t.delivered
        << ",\"forwarded\":" << t.forwarded << ",\"filtered\":" << t.filtered
        << ",\"dropped\":{\"subscriberFailed\":" << t.droppedFailed << ",\"queueFull\":" << t.droppedQueueFull
        << ",\"linkOutage\":" << t.droppedOutage << ",\"downstreamGone\":" << t.droppedGone
        << "},\"subscriberStates\":{\"active\":" << t.subscribersActive << ",\"error\":" << t.subscribersError
        << ",\"ended\":" << t.subscribersEnded << "},\"subscribers\":[";
    bool first = true;
    for (const auto& s : t.subscribers) {
        if (!first) out << ',';
        first = false;
        out << "{\"identity\":" << quotedText(s.identity) << ",\"delivery\":" << quotedText(s.delivery)
            << ",\"state\":" << quotedText(s.state) << ",\"delivered\":" << s.delivered
            << ",\"queuedEvents\":" << s.queuedEvents << ",\"queuedBytes\":" << s.queuedBytes
            << ",\"dropped\":" << s.dropped << ",\"lastFailure\":" << quotedText(s.lastFailure)
            << ",\"lastFailureTime\":" << s.lastFailureTime << '}';
    }
    out << "],\"links\":[";
    first = true;
    for (const auto& l : t.links) {
        if (!first) out << ',';
        first = false;
        out << "{\"name\":" << quotedText(l.name) << ",\"cost\":" << l.cost << ",\"forwarded\":" << l.forwarded
            << ",\"filtered\":" << l.filtered << ",\"lost\":" << l.lost
            << ",\"outage\":" << (l.outage ? "true" : "false") << ",\"outageSince\":" << l.outageSince << '}';
    }
    out << "]}";
    return out.str();
}

std::string statsJson(const Corvane::ProcessMetrics* process, const Corvane::TopicMetricsSeq& topics) {
    std::string out = "{\"process\":" + (process ? processJson(*process) : std::string("null")) + ",\"topics\":[";
    bool first = true;
    for (const auto& t : topics) {
        if (!first) out += ',';
        first = false;
        out += topicJson(t);
    }
    out += "]}";
    return out;
}

std::string processText(const Corvane::ProcessMetrics& p, std::chrono::system_clock::time_point now) {
    const auto nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::ostringstream out;
    out << "process: up " << formatDuration((nowMillis - p.startTime) / 1000) << ", resident "
        << formatBytes(p.residentBytes) << '\n'
        << "  connections " << p.connections << " open, " << p.connectionsTotal << " opened\n"
        << "  in  " << formatBytes(p.bytesIn) << " in " << p.messagesIn << " messages\n"
        << "  out " << formatBytes(p.bytesOut) << " in " << p.messagesOut << " messages\n"
        << "  busy: dispatch " << p.dispatchBusy / 1000 << " ms, I/O " << p.ioBusy / 1000 << " ms\n";
    return out.str();
}

std::string topicText(const Corvane::TopicMetrics& t) {
    std::ostringstream out;
    const std::int64_t dropped = t.droppedFailed + t.droppedQueueFull + t.droppedOutage + t.droppedGone;
    out << "topic " << quotedText(t.name) << ": published " << t.published << ", delivered " << t.delivered
        << ", forwarded " << t.forwarded << ", filtered " << t.filtered << '\n'
        << "  dropped " << dropped << ": subscriber failed " << t.droppedFailed << ", queue full " << t.droppedQueueFull
        << ", link outage " << t.droppedOutage << ", downstream gone " << t.droppedGone << '\n'
        << "  subscribers: " << t.subscribersActive << " active, " << t.subscribersError << " error, "
        << t.subscribersEnded << " ended\n";
    for (const auto& s : t.subscribers) {
        if (s.delivery == "link") continue;
        out << "  subscriber " << s.identity << " (" << s.delivery << ", " << s.state << "): delivered " << s.delivered
            << ", queued " << s.queuedEvents << " (" << formatBytes(s.queuedBytes) << "), dropped " << s.dropped
            << '\n';
        if (!s.lastFailure.empty()) {
            out << "    last failure at " << when(s.lastFailureTime) << ": " << s.lastFailure << '\n';
        }
    }
    for (const auto& l : t.links) {
        out << "  link to " << quotedText(l.name) << " (cost " << l.cost << "): forwarded " << l.forwarded
            << ", filtered " << l.filtered << ", lost " << l.lost << ", "
            << (l.outage ? "outage since " + when(l.outageSince) : std::string("up")) << '\n';
    }
    return out.str();
}

void TopView::update(const Corvane::ProcessMetrics& process, const Corvane::TopicMetricsSeq& topics,
                     std::chrono::steady_clock::time_point now) {
    const double seconds = previousPublished_ < 0 ? 0 : std::chrono::duration<double>(now - previousTime_).count();
    process_ = process;
    topicCount_ = topics.size();
    rows_.clear();
    std::map<std::pair<std::string, std::string>, std::int64_t> current;
    std::int64_t published = 0;
    std::int64_t dropped = 0;
    for (const auto& t : topics) {
        published += t.published;
        dropped += t.droppedFailed + t.droppedQueueFull + t.droppedOutage + t.droppedGone;
        for (const auto& s : t.subscribers) {
            Row row;
            row.topic = cell(t.name);
            row.subscriber = cell(s.identity);
            row.delivery = s.delivery;
            row.state = s.state;
            row.queuedEvents = s.queuedEvents;
            row.queuedBytes = s.queuedBytes;
            row.delivered = s.delivered;
            row.dropped = s.dropped;
            row.lastFailure = cell(s.lastFailure);
            auto key = std::make_pair(t.name, s.identity);
            auto p = previous_.find(key);
            if (seconds > 0 && p != previous_.end() && s.delivered >= p->second) {
                row.rate = static_cast<double>(s.delivered - p->second) / seconds;
            }
            current[key] = s.delivered;
            rows_.push_back(std::move(row));
        }
    }
    if (seconds > 0) {
        publishRate_ = static_cast<double>(std::max<std::int64_t>(0, published - previousPublished_)) / seconds;
        dropRate_ = static_cast<double>(std::max<std::int64_t>(0, dropped - previousDropped_)) / seconds;
    }
    published_ = published;
    dropped_ = dropped;
    previous_.swap(current);
    previousPublished_ = published;
    previousDropped_ = dropped;
    previousTime_ = now;

    auto byQueue = [](const Row& a, const Row& b) {
        if (a.queuedEvents != b.queuedEvents) return a.queuedEvents > b.queuedEvents;
        if (a.rate != b.rate) return a.rate > b.rate;
        return std::tie(a.topic, a.subscriber) < std::tie(b.topic, b.subscriber);
    };
    auto byRate = [](const Row& a, const Row& b) {
        if (a.rate != b.rate) return a.rate > b.rate;
        if (a.queuedEvents != b.queuedEvents) return a.queuedEvents > b.queuedEvents;
        return std::tie(a.topic, a.subscriber) < std::tie(b.topic, b.subscriber);
    };
    if (sort_ == Sort::Queue) {
        std::stable_sort(rows_.begin(), rows_.end(), byQueue);
    } else {
        std::stable_sort(rows_.begin(), rows_.end(), byRate);
    }
}

std::vector<std::string> TopView::lines(std::size_t width, std::size_t height) const {
    std::vector<std::string> out;
    {
        std::ostringstream line;
        line << "corvane: " << topicCount_ << " topics, " << rows_.size() << " subscribers, " << rateText(publishRate_)
             << " published/s, " << rateText(dropRate_) << " dropped/s (" << published_ << " published, " << dropped_
             << " dropped in all); sorted by " << (sort_ == Sort::Queue ? "queue depth" : "rate");
        out.push_back(cut(line.str(), width));
    }
    {
        std::ostringstream line;
        line << "process: " << process_.connections << " connections, in " << formatBytes(process_.bytesIn) << ", out "
             << formatBytes(process_.bytesOut) << ", resident " << formatBytes(process_.residentBytes);
        out.push_back(cut(line.str(), width));
    }
    out.push_back(cut(padRight("TOPIC", 16) + " " + padRight("SUBSCRIBER", 40) + " " + padRight("DELIVERY", 8) + " " +
                          padRight("STATE", 12) + " " + padLeft("RATE/s", 8) + " " + padLeft("QUEUED", 8) + " " +
                          padLeft("DELIVERED", 10) + " " + padLeft("DROPPED", 8) + " LAST FAILURE",
                      width));
    for (const Row& r : rows_) {
        if (height != 0 && out.size() >= height) break;
        out.push_back(cut(padRight(r.topic, 16) + " " + padRight(r.subscriber, 40) + " " + padRight(r.delivery, 8) +
                              " " + padRight(r.state, 12) + " " + padLeft(rateText(r.rate), 8) + " " +
                              padLeft(std::to_string(r.queuedEvents), 8) + " " +
                              padLeft(std::to_string(r.delivered), 10) + " " + padLeft(std::to_string(r.dropped), 8) +
                              " " + r.lastFailure,
                          width));
    }
    return out;
}

}  // namespace CorvaneAdmin
