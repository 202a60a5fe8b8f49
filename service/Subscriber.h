#pragma once

#include <Corvane/Metrics.h>
#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>
#include <ZulUtil/SmallMutex.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Event.h"
#include "Stats.h"
#include "TraceLevels.h"

namespace Corvane {

// The life-cycle state of a subscriber. Every state but Active is final.
enum class SubscriberState : int { Active = 0, Error = 1, Unsubscribed = 2, Replaced = 3 };

// Abstract subscriber of a topic: its state, the identity of the object it
// delivers to (as its kind knows it), and the operations through which the subscriber set, the
// topic and the flusher drive it. Made only by the SubscriberFactory; held
// by the subscriber set, the topic's reaping list, the flusher and any
// publish in progress, and ended when the last handle goes.
//
// Threads: publish() may run on several publishing threads at once (the
// delivery proxy serialises delivery); activate(), unsubscribe() and
// replace() run under the subscriber set's lock; inactive(), error() and
// id() may be called from any thread. state_ is atomic, so that the
// subscriber set reads it for every event without a lock; mutex_ orders
// its changes with their trace lines and is never held while an event is
// delivered.
class Subscriber : public virtual ZulUtil::Shared {
public:
    // True only for a link subscriber: it stands for a stored link.
    virtual bool persistent() const = 0;
    // Called once, when the subscriber enters a topic's subscriber set.
    virtual void activate() = 0;
    // The subscription ends at the subscriber's request.
    virtual void unsubscribe() = 0;
    // A newer subscription with the same identity takes this one's place.
    virtual void replace() = 0;
    // Accepts one event for delivery; never raises a middleware failure.
    virtual void publish(const EventPtr& event) = 0;
    // The reactor (Zul::ReadScope::reactor's numbering) that writes the
    // connection this subscriber delivers to, as seen from the calling
    // I/O thread; -1 when there is none (no connection yet, datagrams,
    // links, another thread). Where a read's deliveries to it are best
    // made.
    virtual int reactor() const { return -1; }

    // True when the state is not Active.
    virtual bool inactive() const;
    // True when the state is Error.
    virtual bool error() const;
    // The identity of the receiver; never changes. Read from the delivery
    // target, which every kind holds anyway: a copy per subscriber would
    // cost each idle subscriber another 64 bytes.
    virtual Zul::Identity id() const = 0;

    // A connection closed before it wrote `events` of this subscriber's
    // events that it had been handed, because of `reason` (whose context
    // names the connection); told by the subscriber's tally, which counted
    // them. Called on a runtime I/O thread with no lock of the service
    // held; never waits for a peer. Nothing by default.
    virtual void deliveryLost(std::int64_t events, const Zul::LocalException& reason) noexcept {
        (void)events;
        (void)reason;
    }

    // The subscriber's counters. Any thread.
    SubscriberStats& stats() { return stats_; }
    // Fills in what the subscriber reports about itself: identity, state,
    // counters and last failure; the kinds add their delivery form. Any
    // thread; takes the state lock.
    virtual void describe(SubscriberMetrics& out) const;

protected:
    // A subscriber, or a link (`link`), whose counters also count what it
    // forwards and filters.
    explicit Subscriber(const TraceLevelsPtr& traceLevels, bool link = false);

    // Sets `state` and writes "<text> <identity>" under mutex_, for the
    // unsubscribe and replace operations of the oneway and link kinds.
    void setStateAndTrace(SubscriberState state, const char* text);
    // An Active subscriber goes to Error because of `failure` (one line):
    // traced in the category "Subscriber" ("<identity>: <what>: <failure>")
    // at level 1, and logged as a warning whatever the level, since the
    // subscriber loses its subscription.
    void failLocked(const char* what, const std::string& failure) ZULUTIL_REQUIRES(mutex_);

    const TraceLevelsPtr traceLevels_;
    mutable ZulUtil::SmallMutex mutex_;  // four bytes: a service holds thousands of subscribers
    std::atomic<SubscriberState> state_{SubscriberState::Active};
    SubscriberStats stats_;
};
using SubscriberPtr = ZulUtil::Handle<Subscriber>;

}  // namespace Corvane
