#pragma once

#include <Corvane/Retention.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace CorvaneAdmin {

// The output of `retain TOPIC` and the retention part of `stats`. Stateless
// functions; any thread.
//
// Text, for people:
//   topic "news": retains events 1000, seconds 60, durable
//     retained: 12 events (3.4 KiB), oldest 2s old; replays 3 (30 events)
// or `topic "news": retains nothing`.
//
// JSON, one object on one line, keys in this order, times in ms since 1970:
//   {"name":...,"events":N,"seconds":S,"bytes":B,"durable":bool,
//    "retainedEvents":N,"retainedBytes":B,"oldestTime":T,"replays":N,"replayed":N}
std::string retentionText(const Corvane::RetentionState& state, std::chrono::system_clock::time_point now);
// The same without `topic "NAME": `, for the topic's paragraph of `stats`.
std::string retentionBody(const Corvane::RetentionState& state, std::chrono::system_clock::time_point now);
std::string retentionJson(const Corvane::RetentionState& state);

// What `retain` sets, from its options: each value a whole number of at
// least 0 (SIZE may end in K, M or G, or KiB, MiB or GiB, for powers of
// 1024). Raises UsageError naming the option for any other text.
std::int64_t parseRetentionCount(const std::string& text, const std::string& option);
std::int64_t parseRetentionSize(const std::string& text, const std::string& option);

}  // namespace CorvaneAdmin
