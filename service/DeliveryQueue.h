#pragma once

#include <Zul/LocalException.h>
#include <Zul/ObjectAdapter.h>  // before Proxy.h, which uses the adapter type
#include <Zul/Proxy.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/RingQueue.h>
#include <ZulUtil/Shared.h>
#include <ZulUtil/SmallMutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeliverySettings.h"
#include "Event.h"
#include "MemoryBudget.h"
#include "Stats.h"

namespace Corvane {

// A delivery proxy: the bounded outgoing queue of the subscribers that
// share it, delivered to one target in arrival order, one deliverer at a
// time, and never waiting for the target.
//
// The first thread that finds no delivery running becomes the deliverer
// and hands queued events to the middleware, unlocked, until the queue is
// empty; the others only append and return. Handing an event over never
// waits: when the target's connection has no room, the rest stays queued
// and the connection calls the proxy back once it has room again, and the
// thread of that call delivers on. While the target takes nothing, the
// queue grows up to its bounds (DeliverySettings, in events and in bytes);
// an event beyond them is an overflow (overflowed()). What is queued is
// also charged to the service's MemoryBudget; when that is used up, the
// proxy that holds the most gives its memory back by failing with a
// QueueFullException that names the bound, as on an overflow. The queue takes
// memory with its first event and gives back what a backlog made it grow
// to once it is empty again, so an idle proxy costs a few slots.
//
// The first failure is kept, and from then on every publish raises it
// again without queueing (a link keeps only the loss of its target, see
// LinkProxy). Made and shared by the SubscriberFactory; held by the
// subscribers that use it.
//
// Threads: publish() from any thread; resumed deliveries run on the
// middleware's I/O threads. mutex_ is innermost: no other lock of the
// service is taken while it is held, and it is released before every
// delivery.
class DeliveryQueue : public ZulUtil::Shared, public MemoryBudget::Holder {
public:
    ~DeliveryQueue() override;

    // Accepts one event. Returns once the event is queued, or once this
    // thread has handed over everything it could. Raises the
    // Zul::LocalException of the proxy's failure, now or earlier, and
    // QueueFullException (kept as the failure) on an overflow.
    //
    // With a `tally`, every event is counted on it exactly once: as handed
    // over when the middleware takes it (at once or later from the queue),
    // or as lost when it is refused or the queue it waits in fails, the
    // raised-for event included. Without one the caller counts.
    void publish(const EventPtr& event, const DeliveryTallyPtr& tally = nullptr);

    // What the queue holds for one event: the event, and where to count
    // what becomes of it (null: nowhere).
    struct Entry {
        EventPtr event;
        DeliveryTallyPtr tally;
    };

    // The target, in the delivery form that the factory chose.
    virtual Zul::ObjectPrx target() const = 0;
    // The target's identity; by default target()'s.
    virtual Zul::Identity identity() const { return target()->zul_getIdentity(); }
    // The delivery form: "oneway", "batch", "datagram" or
    // "batch-datagram"; by default target()'s.
    virtual const char* form() const;
    // The reactor that writes the target's connection, as Subscriber::
    // reactor says; -1 by default.
    virtual int reactor() const { return -1; }

    // Events and bytes queued now, not yet taken by the middleware.
    std::size_t queuedEvents() const;
    std::size_t queuedBytes() const;

    // Fails the proxy from outside a delivery (a link's check found its
    // target gone, a connection lost events handed to it): nothing queued
    // is delivered any more, and it is counted as lost. Nothing when the
    // proxy has failed already.
    void failNow(const Zul::LocalException& failure);
    // True once the proxy has failed: it only raises its failure from now
    // on. Lock-free.
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

protected:
    // A proxy whose queue counts against `memory`, with `settings` shared
    // by the proxies of the factory (an idle proxy's size is what a
    // thousand idle subscribers cost). It names itself in the budget's
    // warnings through memoryHolderName().
    DeliveryQueue(SharedDeliverySettingsPtr settings, const MemoryBudgetPtr& memory);
    // A proxy bounded only by its own settings (tests and benchmarks).
    explicit DeliveryQueue(const DeliverySettings& settings);

    // Hands one event to the middleware on the calling thread, without
    // waiting. Returns false when the target's connection has no room:
    // nothing was sent, and `onSpace` is called once it has. `tally` (null:
    // none) counts the event; a delivery over a connection hands it over
    // as the connection's notice of what it never wrote. Called with no
    // lock held.
    virtual bool deliver(const EventPtr& event, DeliveryTally* tally, const std::function<void()>& onSpace) = 0;

    // Called, with no lock held, after each run of deliveries made by the
    // deliverer. Nothing by default.
    virtual void delivered() {}

    // Called, with no lock held, for an event that does not fit in the
    // queue. Returns the failure to keep and raise, or null to drop only
    // this event. By default the proxy fails with QueueFullException.
    virtual std::unique_ptr<Zul::LocalException> overflowed(const EventPtr& event, std::size_t events,
                                                            std::size_t bytes);

    // Called by the budget when this proxy holds the most, with no lock
    // held. By default the proxy fails with a QueueFullException naming the
    // bound, which frees the queue.
    void giveBackMemory() override;
    // The proxy in the budget's warning; by default "subscriber
    // <identity>".
    std::string memoryHolderName() const override;
    // Gives back the queue's charge and leaves the budget; waits for a
    // give-back running on another thread. Every concrete proxy with a
    // budget calls it first in its destructor: the budget calls the
    // proxy's virtual functions (target() included) until then.
    void closeMemoryAccount() noexcept { memory_.close(); }
    // Drops the oldest queued events, at least half of the memory the queue
    // holds, and gives back their charge; returns how many. Drops nothing
    // while a delivery runs (it hands on events from the front). No lock held.
    std::size_t dropOldest();
    // Puts `entries`, events this queue handed over that never left (a
    // connection closed before it wrote them), back at the front of the
    // queue, in their order, ahead of everything queued and of what an
    // earlier call put back. Within the queue's bounds and the memory
    // budget (which is not asked to make room) the oldest events stay: the
    // newest queued ones give way to the entries, and what still does not
    // fit is the newest of the entries. Returns every event that this
    // leaves out, queued or put back, for the caller to count as lost (all
    // of the entries once the proxy has failed), so the outcome depends
    // only on the events, not on when the newer ones came. While a delivery runs they wait beside the queue, counted
    // in it, and the deliverer puts them in front when its run ends. No lock
    // held.
    std::vector<Entry> holdAgain(std::vector<Entry> entries);
    // Delivers what the queue holds, on this thread, when no delivery runs
    // or waits for the target's room (what holdAgain() put back into an
    // idle queue). No lock held.
    void deliverQueued();
    // From now on the queue charges nothing to the budget, and gives back
    // what it had charged: the budget never asks this proxy again (a link's
    // proxy once its owner closed it). No lock held.
    void stopCharging();

    // The settings, shared by the proxies of one factory.
    const DeliverySettings& settings() const noexcept { return sharedSettings_->value; }
    const SharedDeliverySettingsPtr sharedSettings_;

private:
    // Delivers what is queued until the queue is empty or the target has
    // no room; lets mutex_ go while it delivers. REQUIRES: this thread set
    // busy_.
    void drain() ZULUTIL_REQUIRES(mutex_);
    // The target has room again: deliver on, on this thread.
    void resume();
    // Keeps `failure` and empties the queue, counting its events as lost
    // (those of a run in progress are the deliverer's to count).
    void failLocked(const Zul::LocalException& failure) ZULUTIL_REQUIRES(mutex_);
    // Empties the queue and gives back its charge.
    void clearLocked() ZULUTIL_REQUIRES(mutex_);
    // Takes the newest event out of the queue for holdAgain(), into `lost`,
    // with its charge: from the back of the queue, never one the deliverer
    // is handing over, then from what an earlier holdAgain() put back.
    // False when there is none. REQUIRES: mutex_ held.
    bool evictNewestLocked(std::vector<Entry>& lost) ZULUTIL_REQUIRES(mutex_);
    // Moves what holdAgain() kept while a delivery ran to the front of the
    // queue.
    void restoreReturnedLocked() ZULUTIL_REQUIRES(mutex_);
    // Charges one queued event of `footprint` bytes to the budget. On
    // false the budget has no room even after making some (this proxy may
    // have failed meanwhile). Lets mutex_ go and takes it again while room
    // is made.
    bool chargeMemory(std::size_t footprint) ZULUTIL_REQUIRES(mutex_);
    // REQUIRES: mutex_ held.
    bool charging() const noexcept { return memory_.isOpen() && charging_; }

    mutable ZulUtil::SmallMutex mutex_;  // four bytes: a service holds a queue per subscriber
    bool busy_ = false;                  // a thread is delivering
    bool waitingForSpace_ = false;       // the target's connection has no room
    bool spaceSignalled_ = false;        // room came back while busy_
    std::atomic<bool> failed_{false};    // exception_ is set; read without the lock
    bool charging_ = true;               // see stopCharging
    bool keptAlive_ = false;             // the queue holds a count of itself, see keepAliveLocked
    std::uint16_t inRun_ = 0;  // the first entries of queue_ that the deliverer hands over now (at most a run)

public:
    // The subscribers that share this queue, counted by the
    // SubscriberFactory under its mutex (for the kinds it counts here).
    // Beside the flags, in a word they leave free: a service holds a queue
    // per subscriber.
    std::int32_t users = 0;

private:
    std::unique_ptr<Zul::LocalException> exception_;
    ZulUtil::RingQueue<Entry> queue_;  // allocates with the first event
    // What holdAgain() put back while busy_, to go in front of queue_
    // (counted in queuedBytes_); made only then.
    std::unique_ptr<std::vector<Entry>> returned_;
    std::size_t queuedBytes_ = 0;
    // The callback handed to every delivery, made for it (not kept: an
    // idle proxy's size is what a thousand idle subscribers cost): it holds
    // no handle, so making and copying it allocates nothing; the proxy
    // holds a count of itself while a connection that had no room keeps a
    // copy (keepAliveLocked), which resume() gives back.
    std::function<void()> spaceCallback() {
        return [this] { resume(); };
    }
    // Takes the count of itself, once however often a connection refuses.
    // REQUIRES: mutex_ held.
    void keepAliveLocked() noexcept {
        if (keptAlive_) return;
        keptAlive_ = true;
        incRef();
    }
    // What the queue holds, charged to the service's budget; the last
    // member, so that it ends first (see MemoryBudget::Account).
    MemoryBudget::Account memory_;  // closed without a budget
};
using DeliveryQueuePtr = ZulUtil::Handle<DeliveryQueue>;

// What an event costs a delivery queue, in bytes: the memory the event
// takes (Event::memory) and the queue's entry for it (with its tally). An
// event queued for several targets is charged to each of them.
std::size_t eventFootprint(const Event& event) noexcept;

}  // namespace Corvane
