/*
 * Keeps a topic's latest events in a deque, oldest at the front, and drops from the front whatever
 * exceeds the bounds or the memory budget. Appending, restoring and reconfiguring end in
 * trimLocked, while removal goes through popOldestLocked, which keeps the byte count, the budget
 * account and the durable copy in step. The methods ending in Locked rely on the caller holding
 * the mutex.
 */
#include "RetainedEvents.h"

#include <ZulUtil/Time.h>

#include <algorithm>
#include <limits>

#include "DeliveryQueue.h"

namespace Corvane {

namespace {

// Wall-clock time: the publish times are stored and read back after a
// restart.
std::int64_t nowMs() { return ZulUtil::Time::wallClock().toMilliSeconds(); }

}  // namespace

// Negative values are refused first, because the byte bound is later compared as unsigned, where
// -1 would become a huge number.
void checkSetting(const RetentionSetting& setting, std::size_t bytesMax, const std::string& boundName) {
    auto refuse = [](const std::string& reason) {
        BadRetention ex;
        ex.reason = reason;
        throw ex;
    };
    if (setting.events < 0) refuse("the events bound is negative (" + std::to_string(setting.events) + ")");
    if (setting.seconds < 0) refuse("the seconds bound is negative (" + std::to_string(setting.seconds) + ")");
    if (setting.bytes < 0) refuse("the bytes bound is negative (" + std::to_string(setting.bytes) + ")");
    // Keeps the seconds * 1000 in beyondBoundsLocked from overflowing.
    if (setting.seconds > std::numeric_limits<std::int64_t>::max() / 1000) {
        refuse("the seconds bound " + std::to_string(setting.seconds) + " is too large");
    }
    if (static_cast<std::uint64_t>(setting.bytes) > bytesMax) {
        refuse("the bytes bound " + std::to_string(setting.bytes) + " exceeds " + boundName + " (" +
               std::to_string(bytesMax) + " bytes)");
    }
    if (setting.durable && !retains(setting)) refuse("durable retention needs a bound (events, seconds or bytes)");
}

RetainedEvents::RetainedEvents(const std::string& topic, const RetentionWriterPtr& writer, std::size_t bytesMax,
                               const MemoryBudgetPtr& memory)
    : topic_(topic), writer_(writer), bytesMax_(bytesMax) {
    if (memory) {
        // The base is private, so the conversion has to happen inside this class; make_unique
        // could not do it.
        MemoryBudget::Holder& holder = *this;
        account_ = std::make_unique<MemoryBudget::Account>(memory, holder);
    }
}

// Each failed attempt drops one event, so the loop ends at the latest when nothing is retained.
// Without a budget any charge succeeds.
bool RetainedEvents::chargeLocked(std::size_t bytes) {
    if (!account_) return true;
    while (!account_->tryCharge(bytes)) {
        if (entries_.empty()) return false;
        popOldestLocked();
    }
    return true;
}

std::string RetainedEvents::memoryHolderName() const { return "the retained events of topic \"" + topic_ + "\""; }

void RetainedEvents::giveBackMemory() {
    // A try-lock fails at once when mutex_ is held, by another thread or by
    // this one (a replay on this thread; POSIX defines a try-lock of a
    // normal mutex that the caller holds as failing).
    if (!mutex_.try_lock()) return;
    // Rounds up, so a single event is given back too: 5 retained events lose 3, 1 loses 1.
    for (std::size_t n = (entries_.size() + 1) / 2; n > 0; --n) popOldestLocked();
    mutex_.unlock();
}

std::size_t RetainedEvents::costOf(const Event& event) noexcept { return eventFootprint(event) + sizeof(Entry); }

std::uint64_t RetainedEvents::appendLocked(const EventPtr& event) {
    Entry entry;
    entry.event = event;
    // The number is used up even if the charge below fails, so sequence numbers can have gaps but
    // still rise.
    entry.seq = nextSeq_++;
    entry.timeMs = nowMs();
    entry.bytes = costOf(*event);
    // Still delivered live when the service's memory has no room for it.
    if (!chargeLocked(entry.bytes)) return 0;
    std::uint64_t ticket = 0;
    if (setting_.durable && writer_) ticket = writer_->put(topic_, entry.seq, entry.timeMs, event);
    bytes_ += entry.bytes;
    entries_.push_back(std::move(entry));
    // The new event's own time serves as the present. An event larger than the byte bound is
    // itself dropped here, after the older ones.
    trimLocked(entries_.back().timeMs);
    return ticket;
}

std::vector<EventPtr> RetainedEvents::replayLocked(std::size_t count) {
    // Age is otherwise checked only when something is appended or changed, so a quiet topic could
    // replay expired events.
    if (on()) trimLocked(nowMs());
    const std::size_t n = std::min(count, entries_.size());
    std::vector<EventPtr> events;
    events.reserve(n);
    // Starts n entries before the end: with 5 retained and a count of 2, it copies the entries at
    // index 3 and 4.
    for (auto p = entries_.end() - static_cast<std::ptrdiff_t>(n); p != entries_.end(); ++p) {
        events.push_back(p->event);
    }
    ++replays_;
    replayed_ += static_cast<std::int64_t>(n);
    return events;
}

bool RetainedEvents::beyondBoundsLocked(std::int64_t now) const {
    if (entries_.empty()) return false;
    if (setting_.events > 0 && entries_.size() > static_cast<std::uint64_t>(setting_.events)) return true;
    // A byte bound of 0 means none was set, and bytesMax_ still applies.
    const std::size_t bytesBound =
        setting_.bytes > 0 ? std::min<std::size_t>(static_cast<std::size_t>(setting_.bytes), bytesMax_) : bytesMax_;
    if (bytes_ > bytesBound) return true;
    // The front is the oldest entry, so checking it suffices. The comparison is strict: with 60
    // seconds, an event from 1000 ms stays at 61000 and goes at 61001.
    if (setting_.seconds > 0 && now - entries_.front().timeMs > setting_.seconds * 1000) return true;
    return false;
}

// REQUIRES: entries_ is not empty. The entry is read through a reference, so it must be removed
// last.
void RetainedEvents::popOldestLocked() {
    Entry& oldest = entries_.front();
    if (setting_.durable && writer_) writer_->erase(topic_, oldest.seq);
    if (account_) account_->release(oldest.bytes);
    bytes_ -= oldest.bytes;
    entries_.pop_front();
}

void RetainedEvents::trimLocked(std::int64_t now) {
    while (beyondBoundsLocked(now)) popOldestLocked();
    if (entries_.empty()) entries_.shrink_to_fit();
}

RetentionSetting RetainedEvents::setting() const {
    ZulUtil::Mutex::Lock sync(mutex_);
    return setting_;
}

void RetainedEvents::configure(const RetentionSetting& setting) {
    ZulUtil::Mutex::Lock sync(mutex_);
    const bool wasDurable = setting_.durable;
    if (!retains(setting)) {
        while (!entries_.empty()) popOldestLocked();
        entries_.shrink_to_fit();
        // Reset only after the loop, because popOldestLocked consults the old setting to decide
        // whether to erase the stored copies.
        setting_ = RetentionSetting{};
        on_.store(false, std::memory_order_relaxed);
        return;
    }
    // Brings the store in line before the new setting takes effect; the trim below then erases
    // stored copies only if the new setting is durable.
    if (wasDurable && !setting.durable && writer_) {
        for (const Entry& e : entries_) writer_->erase(topic_, e.seq);
    } else if (!wasDurable && setting.durable && writer_) {
        for (const Entry& e : entries_) writer_->put(topic_, e.seq, e.timeMs, e.event);
    }
    setting_ = setting;
    trimLocked(nowMs());
    on_.store(true, std::memory_order_relaxed);
}

void RetainedEvents::restore(std::vector<Entry>&& entries) {
    ZulUtil::Mutex::Lock sync(mutex_);
    for (Entry& e : entries) {
        e.bytes = costOf(*e.event);
        if (!chargeLocked(e.bytes)) {
            // This event never entered entries_, so popOldestLocked will not erase its stored
            // copy.
            if (writer_) writer_->erase(topic_, e.seq);
            continue;
        }
        bytes_ += e.bytes;
        // New events must continue after the restored numbers, which identify the copies in the
        // store.
        nextSeq_ = std::max(nextSeq_, e.seq + 1);
        entries_.push_back(std::move(e));
    }
    trimLocked(nowMs());
}

void RetainedEvents::drop() {
    ZulUtil::Mutex::Lock sync(mutex_);
    while (!entries_.empty()) popOldestLocked();
    entries_.shrink_to_fit();
    // As in configure, the setting must last until the events are gone, or durable copies would
    // stay in the store.
    setting_ = RetentionSetting{};
    on_.store(false, std::memory_order_relaxed);
}

void RetainedEvents::describe(RetentionState& out) {
    ZulUtil::Mutex::Lock sync(mutex_);
    if (on()) trimLocked(nowMs());
    out.setting = setting_;
    out.events = static_cast<std::int64_t>(entries_.size());
    out.bytes = static_cast<std::int64_t>(bytes_);
    out.oldestTime = entries_.empty() ? 0 : entries_.front().timeMs;
    out.replays = replays_;
    out.replayed = replayed_;
}

}  // namespace Corvane
