#pragma once

#include <Corvane/Retention.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"
#include "MemoryBudget.h"
#include "RetentionWriter.h"

namespace Corvane {

// The subscribe QoS key that asks for the retained events: "all" or a
// count N (the last N).
inline constexpr const char* kReplayKey = "replay";

// The cap of one topic's retained memory when nothing else is configured
// (N.Retention.SizeMax's default).
inline constexpr std::size_t kRetentionSizeMaxDefault = 64 * 1024 * 1024;

// The history that one topic keeps for late joiners: its latest events, in
// publish order, within the bounds of its setting (events, age, bytes; the
// first reached wins), and, for a durable setting, a copy of each in the
// service's store through the retention writer.
//
// Publishing and joining meet under mutex(): a publish appends its event
// and takes the topic's subscriber snapshot while holding it, and a
// replaying subscriber takes its history and enters the snapshot while
// holding it, so every event is either in the history it replays or goes
// to it live, never both and never neither. With retention off, on() is the
// only thing a publish reads.
//
// Threads: any. mutex() comes after the subscriber set's list mutex and
// before its snapshot mutex, a subscriber's state lock and the writer's
// queue lock; nothing waits for a peer or the disk while holding it.
class RetainedEvents : public ZulUtil::Shared, private MemoryBudget::Holder {
public:
    // One retained event and when (wall clock, ms) it was published.
    struct Entry {
        EventPtr event;
        std::uint64_t seq = 0;
        std::int64_t timeMs = 0;
        std::size_t bytes = 0;  // what it costs the bound: its footprint and this entry
    };

    // `writer` may be null: the topic cannot retain durably (tests).
    // `bytesMax` caps the memory whatever the setting says. `memory`, the
    // service's bound over undelivered and retained events, may be null.
    RetainedEvents(const std::string& topic, const RetentionWriterPtr& writer, std::size_t bytesMax,
                   const MemoryBudgetPtr& memory = nullptr);

    // True when the topic retains. One relaxed atomic read.
    bool on() const noexcept { return on_.load(std::memory_order_relaxed); }

    ZulUtil::Mutex& mutex() noexcept { return mutex_; }

    // Appends `event` (as Event::keepable made it, outside the lock) and
    // trims to the bounds. Returns the writer's ticket
    // of its store write for a durable setting, 0 otherwise.
    // REQUIRES: mutex() held and on().
    std::uint64_t appendLocked(const EventPtr& event);
    // The last `count` retained events (all when count exceeds them), oldest
    // first, and counts one replay. REQUIRES: mutex() held.
    std::vector<EventPtr> replayLocked(std::size_t count);

    // The setting now; all bounds 0 when off.
    RetentionSetting setting() const;
    // Makes `setting` the topic's (bounds 0: off, which drops everything).
    // A durable setting writes what is retained to the store, leaving it
    // drops it from there. REQUIRES: `setting` passed checkSetting.
    void configure(const RetentionSetting& setting);
    // Takes in the events read back from the store at start, oldest first,
    // with the durable setting already configured; those beyond the bounds
    // are dropped, also from the store.
    void restore(std::vector<Entry>&& entries);
    // The topic is gone: drops everything, from the store too.
    void drop();

    // Fills in `out` (name excluded), after dropping events past the age
    // bound.
    void describe(RetentionState& out);

    // What a retained event costs the bytes bound.
    static std::size_t costOf(const Event& event) noexcept;

private:
    // Charges one event to the memory budget, dropping the oldest retained
    // ones while it does not fit (retained events yield to the delivery
    // queues: they never make the budget take memory from others). False
    // when it does not fit even with nothing retained. REQUIRES: mutex_.
    bool chargeLocked(std::size_t bytes);
    // The budget asks for memory back: the older half goes. It may be asked
    // on a thread that holds mutex_ or waits for one that does (a replay
    // hands events to a subscriber's queue under it), so it gives back only
    // when mutex_ is free at once.
    void giveBackMemory() override;
    // "the retained events of topic "<topic>"".
    std::string memoryHolderName() const override;
    // Drops the oldest events beyond the bounds. REQUIRES: mutex_.
    void trimLocked(std::int64_t nowMs);
    void popOldestLocked();
    bool beyondBoundsLocked(std::int64_t nowMs) const;

    const std::string topic_;
    const RetentionWriterPtr writer_;
    const std::size_t bytesMax_;
    std::atomic<bool> on_{false};
    mutable ZulUtil::Mutex mutex_;
    RetentionSetting setting_{};
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t nextSeq_ = 1;
    std::int64_t replays_ = 0;
    std::int64_t replayed_ = 0;
    // Last: it ends first, so no give-back runs on a half-destroyed object.
    std::unique_ptr<MemoryBudget::Account> account_;
};
using RetainedEventsPtr = ZulUtil::Handle<RetainedEvents>;

// Raises BadRetention, with a one-line reason, for a setting that cannot be
// used: a negative bound, a bytes bound beyond `bytesMax` (set by the
// property `boundName`), or durable
// without any bound.
void checkSetting(const RetentionSetting& setting, std::size_t bytesMax, const std::string& boundName);

// True when the setting keeps anything.
inline bool retains(const RetentionSetting& s) noexcept { return s.events > 0 || s.seconds > 0 || s.bytes > 0; }

}  // namespace Corvane
