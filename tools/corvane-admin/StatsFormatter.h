#pragma once

#include <Corvane/Metrics.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace CorvaneAdmin {

// The output of `stats`: the service's counters for people (text) and for
// programs (JSON). Stateless functions; any thread.
//
// JSON is stable: keys in a fixed order, counts as integers, times as
// milliseconds since 1970 (0 for none), one object per line:
//   stats        {"process":{...},"topics":[{...},...]}
//                ("process":null for a client that may not see the process)
//   stats NAME   {"name":...,"published":...,...,"subscribers":[...],"links":[...]}
std::string processJson(const Corvane::ProcessMetrics& process);
std::string topicJson(const Corvane::TopicMetrics& topic);
// `process` null: not shown.
std::string statsJson(const Corvane::ProcessMetrics* process, const Corvane::TopicMetricsSeq& topics);

// Text: a process paragraph, then one paragraph per topic with a line per
// subscriber and per link. `now` gives the process's uptime.
std::string processText(const Corvane::ProcessMetrics& process, std::chrono::system_clock::time_point now);
std::string topicText(const Corvane::TopicMetrics& topic);

// 1536 -> "1.5 KiB"; below 1024 "N B".
std::string formatBytes(std::int64_t bytes);
// 3725 s -> "1h02m05s"; under a minute "12s".
std::string formatDuration(std::int64_t seconds);

// The view of `top`: one row per subscriber (links included) of every
// topic, with its rate of deliveries since the previous sample, sorted by
// rate or by queue depth, highest first. Used by one thread.
class TopView {
public:
    enum class Sort { Rate, Queue };

    explicit TopView(Sort sort) : sort_(sort) {}

    // Takes a new sample, made at `now`.
    void update(const Corvane::ProcessMetrics& process, const Corvane::TopicMetricsSeq& topics,
                std::chrono::steady_clock::time_point now);

    // The screen: a summary line, the process line, a heading and the rows,
    // each cut to `width` columns (0: no limit), at most `height` lines in
    // all (0: no limit).
    std::vector<std::string> lines(std::size_t width, std::size_t height) const;

    struct Row {
        std::string topic;
        std::string subscriber;
        std::string delivery;
        std::string state;
        double rate = 0;  // deliveries per second since the previous sample
        std::int64_t queuedEvents = 0;
        std::int64_t queuedBytes = 0;
        std::int64_t delivered = 0;
        std::int64_t dropped = 0;
        std::string lastFailure;
    };
    const std::vector<Row>& rows() const { return rows_; }

private:
    Sort sort_;
    Corvane::ProcessMetrics process_;
    std::vector<Row> rows_;
    std::int64_t published_ = 0;
    std::int64_t dropped_ = 0;
    double publishRate_ = 0;
    double dropRate_ = 0;
    std::size_t topicCount_ = 0;
    // The previous sample: deliveries per topic and subscriber, and when.
    std::map<std::pair<std::string, std::string>, std::int64_t> previous_;
    std::int64_t previousPublished_ = -1;
    std::int64_t previousDropped_ = -1;
    std::chrono::steady_clock::time_point previousTime_{};
};

}  // namespace CorvaneAdmin
