#include "DeliveryQueue.h"

#include <ZulUtil/Exception.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "QueueFullException.h"

namespace Corvane {

std::size_t eventFootprint(const Event& event) noexcept { return event.memory() + sizeof(DeliveryQueue::Entry); }

namespace {

// The failure being handled, as the proxy keeps it. Any failure of a
// delivery other than a middleware one (for instance memory running out)
// leaves the order of delivery broken just as a middleware failure does,
// so it fails the proxy the same way, as a Zul::UnknownException naming
// the cause. REQUIRES: called from a catch block.
std::unique_ptr<Zul::LocalException> currentDeliveryFailure() {
    std::string what = "unknown failure";
    try {
        throw;
    } catch (const Zul::LocalException& ex) {
        return ex.cloneLocal();
    } catch (const ZulUtil::Exception& other) {
        what = other.message();
    } catch (const std::exception& other) {
        what = other.what();
    } catch (...) {
    }
    return std::make_unique<Zul::UnknownException>(__FILE__, __LINE__, "delivery failed: " + what);
}

// The most events one step of a delivery run takes from the queue.
constexpr std::size_t kRunMax = 512;  // fits inRun_'s 16 bits
// A queue that empties keeps a ring of up to this many slots for the next
// events; a larger one, left by a backlog, is given back.
constexpr std::size_t kKeepSlots = 64;
}  // namespace

namespace {
DropReason lossReason(const Zul::LocalException& failure) {
    return dynamic_cast<const QueueFullException*>(&failure) ? DropReason::QueueFull : DropReason::SubscriberFailed;
}

// Counts entries [from, to) of `entries` as lost because of `failure`.
template <typename Entries>
void countLost(const Entries& entries, std::size_t from, std::size_t to, const Zul::LocalException& failure) {
    const DropReason reason = lossReason(failure);
    for (std::size_t i = from; i < to; ++i) {
        if (entries[i].tally) entries[i].tally->lost(reason);
    }
}
}  // namespace

DeliveryQueue::DeliveryQueue(const DeliverySettings& settings)
    : DeliveryQueue(SharedDeliverySettingsPtr(new SharedDeliverySettings(settings)), nullptr) {}

DeliveryQueue::DeliveryQueue(SharedDeliverySettingsPtr settings, const MemoryBudgetPtr& memory)
    : sharedSettings_(std::move(settings)) {
    if (memory) memory_.open(memory, *this);
}

std::string DeliveryQueue::memoryHolderName() const { return "subscriber " + Zul::identityToString(identity()); }

const char* DeliveryQueue::form() const {
    const Zul::ObjectPrx proxy = target();
    if (proxy->zul_isBatchDatagram()) return "batch-datagram";
    if (proxy->zul_isDatagram()) return "datagram";
    if (proxy->zul_isBatchOneway()) return "batch";
    return "oneway";
}

DeliveryQueue::~DeliveryQueue() = default;

std::size_t DeliveryQueue::queuedEvents() const {
    ZulUtil::SmallMutex::Lock sync(mutex_);
    return queue_.size() + (returned_ ? returned_->size() : 0);
}

std::size_t DeliveryQueue::queuedBytes() const {
    ZulUtil::SmallMutex::Lock sync(mutex_);
    return queuedBytes_;
}

std::unique_ptr<Zul::LocalException> DeliveryQueue::overflowed(const EventPtr&, std::size_t events, std::size_t bytes) {
    return std::make_unique<QueueFullException>(
        __FILE__, __LINE__,
        "the outgoing queue is full (" + std::to_string(events) + " events, " + std::to_string(bytes) +
            " bytes; bounds " + settings().prefix + "Delivery.QueueMax = " + std::to_string(settings().queueMaxEvents) +
            ", " + settings().prefix + "Delivery.QueueSizeMax = " + std::to_string(settings().queueMaxBytes / 1024) +
            " KiB): the subscriber takes no events");
}

void DeliveryQueue::giveBackMemory() {
    std::size_t events = 0;
    std::size_t bytes = 0;
    {
        ZulUtil::SmallMutex::Lock sync(mutex_);
        events = queue_.size();
        bytes = queuedBytes_;
    }
    failNow(QueueFullException(__FILE__, __LINE__,
                               "the undelivered events of the service reached " + settings().prefix +
                                   "Delivery.MemoryMax = " + std::to_string(memory_.budget()->maxBytes() / 1024) +
                                   " KiB and this queue held the most (" + std::to_string(events) + " events, " +
                                   std::to_string(bytes) + " bytes): the subscriber takes too few events"));
}

void DeliveryQueue::stopCharging() {
    ZulUtil::SmallMutex::Lock sync(mutex_);
    if (!charging()) return;
    memory_.release(queuedBytes_);
    charging_ = false;
}

std::size_t DeliveryQueue::dropOldest() {
    std::vector<Entry> dropped;  // ended after the lock
    ZulUtil::SmallMutex::Lock sync(mutex_);
    if (busy_ || exception_) return 0;
    const std::size_t wanted = queuedBytes_ - queuedBytes_ / 2;
    std::size_t freed = 0;
    while (!queue_.empty() && freed < wanted) {
        freed += eventFootprint(*queue_[0].event);
        if (queue_[0].tally) queue_[0].tally->lost(DropReason::QueueFull);
        dropped.push_back(std::move(queue_[0]));
        queue_.pop_front(1);
    }
    queuedBytes_ -= freed;
    if (charging()) memory_.release(freed);
    return dropped.size();
}

std::vector<DeliveryQueue::Entry> DeliveryQueue::holdAgain(std::vector<Entry> entries) {
    ZulUtil::SmallMutex::Lock sync(mutex_);
    if (exception_) return entries;
    // The entries are older than everything the queue holds, so they take
    // their place ahead of it: newer queued events give way to them, the
    // newest first, whatever came in between. What the bounds still leave
    // out is the newest of the entries.
    std::vector<Entry> lost;
    std::size_t events = queue_.size() + (returned_ ? returned_->size() : 0);
    std::size_t kept = 0;
    for (; kept < entries.size(); ++kept) {
        const std::size_t footprint = eventFootprint(*entries[kept].event);
        bool fits = false;
        for (;;) {
            fits = events + 1 <= settings().queueMaxEvents && queuedBytes_ + footprint <= settings().queueMaxBytes &&
                   (!charging() || memory_.tryCharge(footprint));
            if (fits || !evictNewestLocked(lost)) break;
            --events;
        }
        if (!fits) break;
        ++events;
        queuedBytes_ += footprint;
    }
    lost.insert(lost.end(), std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(kept)),
                std::make_move_iterator(entries.end()));
    entries.resize(kept);
    if (entries.empty()) return lost;
    // Handed over before anything put back earlier was: in front of it.
    if (!returned_) returned_ = std::make_unique<std::vector<Entry>>();
    returned_->insert(returned_->begin(), std::make_move_iterator(entries.begin()),
                      std::make_move_iterator(entries.end()));
    if (!busy_) restoreReturnedLocked();
    return lost;
}

bool DeliveryQueue::evictNewestLocked(std::vector<Entry>& lost) {
    Entry newest;
    if (queue_.size() > inRun_) {
        newest = std::move(queue_.back());
        queue_.pop_back();
    } else if (returned_ && !returned_->empty()) {
        newest = std::move(returned_->back());
        returned_->pop_back();
    } else {
        return false;
    }
    const std::size_t footprint = eventFootprint(*newest.event);
    queuedBytes_ -= footprint;
    if (charging()) memory_.release(footprint);
    lost.push_back(std::move(newest));
    return true;
}

void DeliveryQueue::deliverQueued() {
    ZulUtil::SmallMutex::Lock sync(mutex_);
    if (busy_ || waitingForSpace_ || exception_ || queue_.empty()) return;
    busy_ = true;
    drain();
}

void DeliveryQueue::restoreReturnedLocked() {
    if (!returned_) return;
    for (auto e = returned_->rbegin(); e != returned_->rend(); ++e) queue_.push_front(std::move(*e));
    returned_.reset();
}

bool DeliveryQueue::chargeMemory(std::size_t footprint) {
    if (!charging() || memory_.tryCharge(footprint)) return true;
    // Room is made with this proxy's lock released: the budget may ask
    // this proxy itself, or another one, to give its memory back.
    mutex_.unlock();
    memory_.budget()->makeRoom(footprint);
    mutex_.lock();
    if (exception_) return false;
    if (memory_.tryCharge(footprint)) return true;
    failLocked(QueueFullException(__FILE__, __LINE__,
                                  "the undelivered events of the service reached " + settings().prefix +
                                      "Delivery.MemoryMax = " + std::to_string(memory_.budget()->maxBytes() / 1024) +
                                      " KiB and no queue could give memory back: the subscriber takes no events"));
    return false;
}

void DeliveryQueue::publish(const EventPtr& event, const DeliveryTallyPtr& tally) {
    const std::size_t footprint = eventFootprint(*event);
    ZulUtil::SmallMutex::Lock sync(mutex_);
    // The event is lost, for the reason of the proxy's failure, which is
    // raised. REQUIRES: exception_ set.
    auto lose = [&]() {
        if (tally) tally->lost(lossReason(*exception_));
        exception_->raise();
    };
    if (exception_) lose();

    if (queue_.size() + 1 > settings().queueMaxEvents || queuedBytes_ + footprint > settings().queueMaxBytes) {
        const std::size_t events = queue_.size();
        const std::size_t bytes = queuedBytes_;
        sync.unlock();
        std::unique_ptr<Zul::LocalException> failure = overflowed(event, events, bytes);
        if (!failure) {
            if (tally) tally->lost(DropReason::QueueFull);
            return;
        }
        sync.lock();
        if (!exception_) failLocked(*failure);
        lose();
    }

    // An event that waits behind others is charged to the budget before
    // it is queued. Making room releases the lock, so what follows reads
    // the state anew.
    bool charged = false;
    if (busy_ || waitingForSpace_ || !queue_.empty()) {
        if (!chargeMemory(footprint)) lose();
        charged = true;
    }

    if (busy_ || waitingForSpace_) {
        // The running deliverer, or the resumed one, takes it.
        queue_.push_back(Entry{event, tally});
        queuedBytes_ += footprint;
        return;
    }
    busy_ = true;
    if (queue_.empty()) {
        // Nothing waits before it (a target that keeps up): handed over at
        // once, without a stay in the queue.
        if (charged && charging()) memory_.release(footprint);
        spaceSignalled_ = false;
        sync.unlock();
        bool sent = false;
        std::unique_ptr<Zul::LocalException> failure;
        try {
            sent = deliver(event, tally.get(), spaceCallback());
            if (sent) delivered();
        } catch (...) {
            failure = currentDeliveryFailure();
        }
        if (sent && tally) tally->handed();
        sync.lock();
        if (!sent && !failure && !spaceSignalled_) keepAliveLocked();  // see drain
        if (!exception_ && failure) failLocked(*failure);
        if (exception_) {
            busy_ = false;
            if (sent) exception_->raise();  // failed after this event went
            lose();
        }
        if (!sent) {
            if (!chargeMemory(footprint)) {
                busy_ = false;
                lose();
            }
            // Ahead of what others queued meanwhile, behind what was
            // handed over before it and came back.
            queue_.push_front(Entry{event, tally});
            queuedBytes_ += footprint;
            restoreReturnedLocked();
            if (!spaceSignalled_) {
                waitingForSpace_ = true;
                busy_ = false;
                return;
            }
        }
        restoreReturnedLocked();
        if (queue_.empty()) {
            busy_ = false;
            return;
        }
    } else {
        queue_.push_back(Entry{event, tally});
        queuedBytes_ += footprint;
    }
    drain();
    // The event is in the queue or was handed over: a failure meanwhile
    // counted it there. Raised all the same, so the subscriber learns of
    // it.
    if (exception_) exception_->raise();
}

void DeliveryQueue::resume() {
    // The connection that calls back held the proxy through the count it
    // kept of itself, which moves to `self`, released after the lock.
    DeliveryQueuePtr self;
    ZulUtil::SmallMutex::Lock sync(mutex_);
    if (keptAlive_) {
        keptAlive_ = false;
        self = this;
        decRef();
    }
    if (busy_) {
        spaceSignalled_ = true;  // the deliverer tries again instead of waiting
        return;
    }
    waitingForSpace_ = false;
    if (exception_ || queue_.empty()) return;
    busy_ = true;
    drain();
}

void DeliveryQueue::failNow(const Zul::LocalException& failure) {
    ZulUtil::SmallMutex::Lock sync(mutex_);
    if (!exception_) failLocked(failure);
}

void DeliveryQueue::failLocked(const Zul::LocalException& failure) {
    exception_ = failure.cloneLocal();
    failed_.store(true, std::memory_order_release);
    countLost(queue_, std::min<std::size_t>(inRun_, queue_.size()), queue_.size(), *exception_);
    if (returned_) countLost(*returned_, 0, returned_->size(), *exception_);
    clearLocked();
}

void DeliveryQueue::clearLocked() {
    queue_.clear();
    returned_.reset();
    queue_.release();
    if (charging()) memory_.release(queuedBytes_);
    queuedBytes_ = 0;
}

void DeliveryQueue::drain() {
    // The deliverer's run is this thread's, which keeps its capacity from
    // run to run (an idle proxy holds none). Taken for the call, so that a
    // delivery that drains another proxy on this thread (a space callback
    // run at once) starts a run of its own.
    thread_local std::vector<Entry> tRun;
    std::vector<Entry> run;
    run.swap(tRun);
    const std::function<void()> onSpace = spaceCallback();
    while (!queue_.empty() && !exception_) {
        spaceSignalled_ = false;
        // A bounded run: a long backlog is handed over in steps, each
        // copying only what it may send.
        const std::size_t take = std::min<std::size_t>(queue_.size(), kRunMax);
        for (std::size_t i = 0; i < take; ++i) run.push_back(queue_[i]);
        inRun_ = static_cast<std::uint16_t>(take);
        mutex_.unlock();
        std::size_t sent = 0;
        std::size_t sentBytes = 0;
        bool full = false;
        std::unique_ptr<Zul::LocalException> failure;
        try {
            for (const Entry& e : run) {
                if (!deliver(e.event, e.tally.get(), onSpace)) {
                    full = true;
                    break;
                }
                ++sent;
                sentBytes += eventFootprint(*e.event);
            }
            if (sent > 0) delivered();
        } catch (...) {
            failure = currentDeliveryFailure();
        }
        for (std::size_t i = 0; i < sent; ++i) {
            if (run[i].tally) run[i].tally->handed();
        }
        mutex_.lock();
        inRun_ = 0;
        // A connection that refused an event holds onSpace, which calls
        // this proxy back: the proxy must outlive it, failed or not.
        if (full && !spaceSignalled_) keepAliveLocked();
        if (exception_) {
            // Failed meanwhile: the queue is gone, and with it what this
            // run did not hand over.
            countLost(run, sent, run.size(), *exception_);
            run.clear();
            break;
        }
        run.clear();
        queue_.pop_front(sent);
        queuedBytes_ -= sentBytes;
        if (charging()) memory_.release(sentBytes);
        restoreReturnedLocked();
        if (failure) {
            failLocked(*failure);
            break;
        }
        if (full && !spaceSignalled_) {
            // The connection calls resume() once it has room.
            waitingForSpace_ = true;
            break;
        }
    }
    if (queue_.empty() && queue_.capacity() > kKeepSlots) queue_.release();
    busy_ = false;
    if (tRun.capacity() < run.capacity()) tRun.swap(run);
}

}  // namespace Corvane
