#pragma once

#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Corvane {

// A count that only grows, bumped on the publish path without a lock: one
// relaxed atomic add. Readers see some recent value; a count is never torn.
// Eight bytes: for the counters that come once per subscriber.
class PackedCounter {
public:
    void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::int64_t get() const noexcept {
        return static_cast<std::int64_t>(value_.load(std::memory_order_relaxed));
    }

private:
    std::atomic<std::uint64_t> value_{0};
};

// The same with a cache line of its own, so that threads bumping
// neighbouring counters do not slow each other down: for the few counters
// that every publishing thread of a topic bumps.
class alignas(64) Counter : public PackedCounter {};

// Why a delivery was dropped.
enum class DropReason {
    SubscriberFailed,  // the subscriber's delivery failed; it goes to Error
    QueueFull,         // the subscriber's delivery queue was full
    LinkOutage,        // a link's downstream instance could not be reached
    DownstreamGone,    // a link's downstream topic no longer exists
};

// The counters of one topic, kept for the topic's whole life (subscribers
// come and go; these never go down). Made by the topic's subscriber set and
// shared with its subscribers' counters. Any thread.
class TopicStats : public ZulUtil::Shared {
public:
    Counter published;  // events that entered the topic (published or forwarded to it)
    Counter delivered;  // events handed to its subscribers, links excluded
    Counter forwarded;  // events sent over its links
    Counter filtered;   // events a link did not send because of their cost
    Counter droppedFailed;
    Counter droppedQueueFull;
    Counter droppedOutage;
    Counter droppedGone;

    Counter& dropped(DropReason reason) noexcept;
};
using TopicStatsPtr = ZulUtil::Handle<TopicStats>;

// Milliseconds since 1970-01-01 UTC.
std::int64_t wallClockMillis() noexcept;

// The counters of one subscriber, each also counted for its topic once the
// subscriber has entered one (attach). The counting calls are lock-free;
// only a failure, which is rare, takes the lock that keeps its text.
//
// Threads: attach under the subscriber set's lock, before the subscriber's
// first event; everything else from any thread.
class SubscriberStats {
public:
    // The topic's counters that this subscriber's counts add to.
    void attach(const TopicStatsPtr& topic);

    // One event handed on: to a subscriber (`link` false) or over a link.
    void delivered(bool link) noexcept;
    // One event a link did not send because of its cost.
    void filtered() noexcept;
    // `n` events given to the subscriber and dropped.
    void dropped(DropReason reason, std::uint64_t n = 1) noexcept;
    // Keeps `text` (made one line) as the last failure, with the time now.
    void failed(const std::string& text);

    std::int64_t deliveredCount() const noexcept { return delivered_.get(); }
    std::int64_t filteredCount() const noexcept { return filtered_.get(); }
    std::int64_t droppedCount() const noexcept { return dropped_.get(); }
    // The last failure's text and time; "" and 0 for none.
    std::string lastFailure(std::int64_t& time) const;

private:
    // A subscriber's own counts are bumped by the threads publishing to it;
    // they share a line with each other rather than take three lines (192
    // bytes) per subscriber.
    TopicStatsPtr topic_;
    PackedCounter delivered_;
    PackedCounter filtered_;
    PackedCounter dropped_;
    ZulUtil::Mutex mutex_;  // guards the two below
    std::string lastFailure_;
    std::int64_t lastFailureTime_ = 0;
};

// The outage state of a link: whether its downstream instance is
// unreachable now, since when, and how many events were lost to outages.
// Any thread; lock-free.
class LinkOutage {
public:
    // A delivery failed without the downstream being gone: the outage
    // begins, unless it is on already.
    void begin() noexcept;
    // A delivery went through: the outage, if any, is over.
    void end() noexcept;
    bool active() const noexcept { return since_.load(std::memory_order_relaxed) != 0; }
    // When the outage began; 0 without one.
    std::int64_t since() const noexcept { return since_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> since_{0};
};

}  // namespace Corvane
