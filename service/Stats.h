#pragma once

#include <Zul/UnsentNotice.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Corvane {

// A count that only grows, bumped on the publish path without a lock: one
// relaxed atomic add. Readers see some recent value; a count is never torn.
// Eight bytes: for the counters that come once per subscriber.
class PackedCounter {
public:
    void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::int64_t get() const noexcept { return static_cast<std::int64_t>(value_.load(std::memory_order_relaxed)); }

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

class SubscriberStats;
class TopicStats;

class Subscriber;

// What became of the events of one subscriber that a delivery proxy took:
// handed to the connection (at once or later from the queue), lost with
// the queue, or handed over and then lost with the connection, which tells
// the tally (it is the Zul::UnsentNotice of every event it counts). Held by
// the subscriber's counters, by each queue entry of its events and by a
// connection while it holds some of them, so that a delivery proxy shared
// by several subscribers counts each event for the subscriber it came
// from, and an entry that outlives its subscriber still has somewhere to
// count. Any thread; lock-free but for the listener, which a lock of all
// tallies guards.
class DeliveryTally : public Zul::UnsentNotice {
public:
    // `n` queued events were handed to the connection.
    void handed(std::uint64_t n = 1) noexcept { handed_.add(n); }
    // `n` queued events were lost; counted for the topic too, by `reason`.
    void lost(DropReason reason, std::uint64_t n = 1) noexcept;
    // The connection closed before it wrote `requests` of the events it
    // was handed: they count as lost (the subscriber failed), no longer as
    // handed, and the listener learns of it.
    void unsent(std::int64_t requests, const Zul::LocalException& reason) noexcept override;
    // The subscriber that learns of unsent events (Subscriber::
    // deliveryLost); null for nobody. The subscriber sets itself once made
    // and clears itself first thing in its destructor; a notice that runs
    // meanwhile holds it through a handle taken under the lock, or finds it
    // gone.
    void setListener(Subscriber* listener) noexcept;

    // Handed over and not lost with the connection.
    std::int64_t handedCount() const noexcept { return handed_.get() - unwritten_.get(); }
    std::int64_t lostCount() const noexcept { return lost_.get(); }

private:
    friend class SubscriberStats;
    PackedCounter handed_;
    PackedCounter unwritten_;         // of the handed ones, lost with the connection
    PackedCounter lost_;              // unwritten ones included
    Subscriber* listener_ = nullptr;  // guarded by the lock of all tallies' listeners
    // Set once by SubscriberStats::attach, before the subscriber's first
    // event (which reaches the queue after it under the proxy's lock); the
    // subscriber's own counters count into it too.
    ZulUtil::Handle<TopicStats> topic_;
};
using DeliveryTallyPtr = ZulUtil::Handle<DeliveryTally>;

// The counters of one topic, kept for the topic's whole life (subscribers
// come and go; these never go down). Made by the topic's subscriber set and
// shared with its subscribers' counters. Any thread.
//
// What is counted for every delivery (delivered, forwarded, filtered) is
// bumped on the subscriber's own counters only, so that a publish to many
// subscribers does not bump a shared counter once per subscriber; the
// topic's totals add up, when read, what the subscribers that left counted
// and what its present subscribers count.
class TopicStats : public ZulUtil::Shared {
public:
    Counter published;  // events that entered the topic (published or forwarded to it)
    Counter droppedFailed;
    Counter droppedQueueFull;
    Counter droppedOutage;
    Counter droppedGone;

    Counter& dropped(DropReason reason) noexcept;

    // The delivery counts of the topic.
    struct Deliveries {
        std::int64_t delivered = 0;  // events handed to its subscribers, links excluded
        std::int64_t forwarded = 0;  // events sent over its links
        std::int64_t filtered = 0;   // events a link did not send because of their cost
    };
    Deliveries deliveries() const;

private:
    friend class SubscriberStats;
    void enter(const SubscriberStats* member);
    // Folds the member's counts into the totals of those that left.
    void leave(const SubscriberStats* member);

    mutable ZulUtil::Mutex membersMutex_;
    std::vector<const SubscriberStats*> members_ ZULUTIL_GUARDED_BY(membersMutex_);
    Deliveries left_ ZULUTIL_GUARDED_BY(membersMutex_);
};
using TopicStatsPtr = ZulUtil::Handle<TopicStats>;

// Milliseconds since 1970-01-01 UTC.
std::int64_t wallClockMillis() noexcept;

// The counters of one subscriber, each also counted for its topic once the
// subscriber has entered one (attach): its deliveries are summed up by the
// topic when read and folded into the topic's totals when the subscriber
// ends; its drops are counted for the topic at once. The counting calls are
// lock-free. Attaching, ending and the topic's reading of the counts take
// the topic's lock; a failure, which is rare, and reading it take one lock
// for every subscriber's failure text, which a table beside that lock
// keeps, so that a subscriber carries neither a mutex nor a pointer of its
// own for it (an idle subscriber costs its few words).
//
// Threads: attach under the subscriber set's lock, before the subscriber's
// first event; everything else from any thread.
class SubscriberStats {
public:
    // The counters of a subscriber, or of a link (`link`), which also
    // counts what it forwards and what it filters.
    explicit SubscriberStats(bool link = false);
    ~SubscriberStats();
    SubscriberStats(const SubscriberStats&) = delete;
    SubscriberStats& operator=(const SubscriberStats&) = delete;

    // The topic's counters that this subscriber's counts add to; once.
    void attach(const TopicStatsPtr& topic);

    // One event handed on: to a subscriber (`link` false) or over a link
    // (`link` true, only for a link's counters).
    void delivered(bool link) noexcept;
    // Where a delivery proxy counts what becomes of this subscriber's
    // events that it queued.
    const DeliveryTallyPtr& tally() const noexcept { return tally_; }
    // One event a link did not send because of its cost. REQUIRES: a
    // link's counters.
    void filtered() noexcept;
    // `n` events given to the subscriber and dropped.
    void dropped(DropReason reason, std::uint64_t n = 1) noexcept;
    // Keeps `text` (made one line) as the last failure, with the time now.
    void failed(const std::string& text);

    // Handed to the connection: at once, or later from the queue.
    std::int64_t deliveredCount() const noexcept { return delivered_.get() + tally_->handedCount(); }
    std::int64_t filteredCount() const noexcept { return link_ ? link_->filtered.get() : 0; }
    std::int64_t forwardedCount() const noexcept { return link_ ? link_->forwarded.get() : 0; }
    // Dropped: at publish, or later with the queue.
    std::int64_t droppedCount() const noexcept { return dropped_.get() + tally_->lostCount(); }
    // The last failure's text and time; "" and 0 for none.
    std::string lastFailure(std::int64_t& time) const;

private:
    // Drops the last failure from the table.
    void forgetFailure() noexcept;

    // Holds the topic's counters too (set by attach), for its queued
    // events: one handle for both.
    const DeliveryTallyPtr tally_;
    friend class TopicStats;
    // A subscriber's own counts are bumped by the threads publishing to it;
    // they are packed together, eight bytes each, rather than take a cache
    // line each (256 bytes per subscriber).
    PackedCounter delivered_;  // links included
    PackedCounter dropped_;
    // What only a link counts, made for a link alone.
    struct LinkCounts {
        PackedCounter forwarded;
        PackedCounter filtered;
    };
    const std::unique_ptr<LinkCounts> link_;
    // The last failure is kept in a table of all subscribers' failures
    // (rare), not here: see failed().
};

}  // namespace Corvane
