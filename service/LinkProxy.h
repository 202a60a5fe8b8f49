#pragma once

#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/MarshalStream.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/UnsentNotice.h>
#include <ZulUtil/RateLimiter.h>
#include <ZulUtil/RingQueue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "DeliveryQueue.h"
#include "LinkMonitor.h"
#include "Stats.h"
#include "TraceLevels.h"

namespace Corvane {

// Delivery proxy of a link: each event becomes one forward request on the
// downstream topic's link object, encoded into a buffer the proxy keeps and
// written from there straight into the link's connection as a oneway
// request. Its queue is the link's hold, bounded by N.Link.HoldMax and
// N.Link.HoldSizeMax and charged to the service's memory budget (which may
// take its oldest events); an event older than N.Link.HoldTime when its
// turn comes is lost instead.
//
// Liveness. The link's connection finds a silent or vanished peer itself
// (its heartbeats, or the peer's close); the next forward then fails and
// the outage begins:
//  - the event that failed and every later one stay in the queue, in
//    order; what exceeds the hold's bounds is lost and counted;
//  - the downstream object is asked, asynchronously and with the timeout
//    N.Link.Timeout, whether it answers again: by the LinkMonitor, and at
//    once when an event arrives, but never more than once per
//    N.Link.RetryInterval (so a port that refuses sees at most one
//    connection attempt per interval);
//  - the first answer of the outage's own check ends it: the held events
//    are delivered, and once the last of them has gone the end line says
//    how many were held, delivered and lost. A failure while they go keeps
//    the same outage on. Answers or failures of checks made before the
//    outage began change nothing, so one outage has one start and one end.
//  - the object is gone (Zul::ObjectNotExistException): the proxy fails for
//    good, and its link subscribers go to Error and are reaped.
// The forwards that the connection closed without writing (in its buffer,
// or queued while it was being made, which a refusal loses) are not lost:
// the connection says how many of the latest ones they were (the link
// hands its notice, UnwrittenNotice, with each forward), and the link puts
// them back at the front of its hold, in order, ahead of anything newer;
// where the hold's bounds cannot take all of it, the newest events are
// lost, held ones newer than the forwards first, so the same events stay
// whenever the notice comes; such a notice begins the outage, or
// is part of the one that began. For that the link keeps the forwards it
// handed over until they cannot be unwritten any more: once the
// connection has let go of the notice (it holds it only while it holds
// forwards it has not written), more than its outgoing buffer holds
// (Zul.Connection.BufferMax) came after them, or an answer has confirmed
// them.
// While forwards go through, the object is asked at most once per retry
// interval as well: an answer confirms the forwards sent before the
// question; those written after the last confirmed one are counted when
// the connection fails, since they may not have arrived (the downstream
// instance may have died with them unread). The same question finds a
// downstream object that is gone.
//
// Ownership: made by the SubscriberFactory, which hands it to the
// LinkMonitor and closes it (taking it from the monitor) when its last link
// subscriber goes or the service stops.
//
// Threads as DeliveryQueue; check results and the connection's notices
// arrive on the middleware's I/O threads. stateMutex_ is innermost, like
// the queue's mutex, and never held while calling into the middleware or
// the monitor; noticeMutex_ orders the notices of successive connections
// and is taken before either.
class LinkProxy : public DeliveryQueue {
public:
    // The hold counts against `memory`.
    LinkProxy(const CorvaneInternal::TopicLinkPrx& targetPrx, const DeliverySettings& settings,
              const MemoryBudgetPtr& memory, const TraceLevelsPtr& traceLevels, const LinkMonitorPtr& monitor);
    // Leaves the memory budget before anything of the link goes: the
    // budget calls giveBackMemory() and memoryHolderName(), which this
    // class overrides.
    ~LinkProxy() override;

    Zul::ObjectPrx target() const override { return targetPrx_; }

    // Takes one event of a link subscriber: in an outage, first asks for a
    // check (see check()); then as publish().
    void forward(const EventPtr& event);

    // True once the downstream link object is known to be gone.
    bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }
    bool inOutage() const noexcept { return outageSince_.load(std::memory_order_acquire) != 0; }
    // Events lost in every outage so far, and to the hold's bounds.
    std::int64_t lostTotal() const noexcept { return lostTotal_.get(); }
    // When the current outage began, in milliseconds since 1970; 0 without one.
    std::int64_t outageSince() const noexcept { return outageSince_.load(std::memory_order_acquire); }

    // Starts an asynchronous check of the downstream object when there is
    // something to ask (an outage, or forwards not yet confirmed), none is
    // in flight, and the last one started at least a retry interval ago.
    // Returns false once there is nothing to ask. Never waits.
    bool check();

    // The owner is done with the link: nothing more is delivered, what is
    // held is dropped, and the monitor and the memory budget let it go.
    // REQUIRES: called before the last handle goes.
    void close();

protected:
    bool deliver(const EventPtr& event, DeliveryTally* tally, const std::function<void()>& onSpace) override;
    std::unique_ptr<Zul::LocalException> overflowed(const EventPtr& event, std::size_t events,
                                                    std::size_t bytes) override;
    // The service's memory bound is reached and this hold holds the most:
    // its oldest events are lost and counted; the link stays.
    void giveBackMemory() override;
    // "the hold of link <identity>".
    std::string memoryHolderName() const override { return "the hold of link " + name_; }

private:
    // What the link's connection tells of the forwards it closed without
    // writing, passed on to the link while it is open. Threads as
    // Zul::UnsentNotice; mutex_ is a leaf.
    class UnwrittenNotice : public Zul::UnsentNotice {
    public:
        explicit UnwrittenNotice(LinkProxy* link) : link_(link) {}
        void unsent(std::int64_t requests, const Zul::LocalException& reason) noexcept override;
        // From now on the link learns nothing more.
        void detach() noexcept;

    private:
        ZulUtil::Mutex mutex_;
        LinkProxy* link_;  // null once detached
    };
    // A forward handed to the connection and perhaps not written yet.
    struct Handed {
        EventPtr event;
        std::size_t bytes = 0;        // what it takes of the connection's buffer, at least
        std::uint64_t period = 0;     // the count of sent_ that counts it (period_)
        std::uint64_t flushedIn = 0;  // the outage whose delivered_ counts it; 0: none
    };

    enum class Question { Recovery, Confirm };
    // Whether a confirming check is due now; if so, marks it asked and
    // fills in its state. REQUIRES: stateMutex_ held.
    bool confirmDueLocked(std::int64_t now, std::uint64_t& epoch, std::uint64_t& sent);
    // Starts one asynchronous check; `epoch` and `sent` are the state it
    // was asked in.
    void ask(Question question, std::uint64_t epoch, std::uint64_t sent);
    void answered(Question question, std::uint64_t epoch, std::uint64_t sent, std::exception_ptr failure);
    void fail(const Zul::ObjectNotExistException& ex);
    // The outage begins, or goes on when the held events were going again
    // (nothing returned); returns the count of forwards that may not have
    // arrived. REQUIRES: stateMutex_ held, no outage.
    std::optional<std::uint64_t> beginOutageLocked(std::int64_t now);
    // The start line, and the monitor takes the link. No lock held.
    void announceOutage(const std::string& cause, std::uint64_t unconfirmed);
    // The held event just handed over or lost was the last one: the end
    // line, once. REQUIRES: stateMutex_ held.
    std::string endOfFlushLocked();
    // Counts one event lost to the hold's bounds (`why` says which); returns
    // a line to log, or nothing. REQUIRES: stateMutex_ held.
    std::string lostLocked(const char* why);
    // Encodes the forward of `event` into params_. Only the deliverer calls it.
    void encode(const Event& event);
    // Keeps `event`, just handed over in a forward of at least `bytes`, as
    // perhaps not written; lets go of those that the connection has
    // written: all of them once no connection holds the notice, and
    // otherwise the oldest ones behind more than its buffer holds.
    // REQUIRES: stateMutex_ held.
    void keepHandedLocked(const EventPtr& event, std::size_t bytes);
    // An answer confirmed the forwards handed over before the last `after`
    // ones: they were written. REQUIRES: stateMutex_ held.
    void confirmHandedLocked(std::uint64_t after);
    // The connection closed without writing the last `requests` forwards
    // it was handed (UnwrittenNotice): they go back into the hold, and the
    // outage begins unless it has. An I/O thread, no lock held.
    void unwritten(std::int64_t requests, const Zul::LocalException& reason);

    const CorvaneInternal::TopicLinkPrx targetPrx_;
    const Zul::ObjectPrx forwardPrx_;  // oneway form
    const Zul::ObjectPrx checkPrx_;    // twoway form, with the link timeout
    const TraceLevelsPtr traceLevels_;
    const LinkMonitorPtr monitor_;
    const std::string name_;          // the link object's identity, for log lines
    const Zul::ByteSeq forwardHead_;  // operation "forward", its mode, no context
    Zul::MarshalStream params_;       // the deliverer's forward parameters
    const ZulUtil::Handle<UnwrittenNotice> notice_;
    ZulUtil::Mutex noticeMutex_;

    std::atomic<bool> gone_{false};
    std::atomic<std::int64_t> outageSince_{0};  // wall clock; written under stateMutex_
    Counter lostTotal_;

    mutable ZulUtil::Mutex stateMutex_;
    bool closed_ = false;
    bool outage_ = false;    // the downstream does not answer; events are held
    bool flushing_ = false;  // it answered again; the held events are going
    // Bumped when an outage begins and when it is answered: a check's
    // result counts only in the state it was asked in.
    std::uint64_t epoch_ = 0;
    bool recovering_ = false;  // a recovery check is in flight
    bool confirming_ = false;  // a confirming check is in flight
    bool watched_ = false;     // the monitor was woken for this link
    // Either check at most once per retry interval, on eventClockMs()'s
    // clock (read once per delivery anyway).
    ZulUtil::RateLimiter questions_;
    // The callback of the delivery that the outage stopped: calling it lets
    // the queue deliver again.
    std::function<void()> resume_;
    // Forwards sent since the connection was last found working, and how
    // many of them an answer has confirmed.
    std::uint64_t sent_ = 0;
    std::uint64_t confirmed_ = 0;
    std::uint64_t period_ = 1;  // bumped each time sent_ starts again
    // The forwards handed over that the connection may yet report
    // unwritten, oldest first, and the bytes they take at least.
    ZulUtil::RingQueue<Handed> handed_;
    std::size_t handedBytes_ = 0;
    std::uint64_t outages_ = 0;  // outages begun (one that goes on keeps its number)
    // The current outage.
    std::chrono::steady_clock::time_point began_{};
    std::chrono::steady_clock::duration took_{};
    std::uint64_t unconfirmed_ = 0;  // written before it, perhaps never arrived
    std::uint64_t delivered_ = 0;    // held events handed over
    std::uint64_t lost_ = 0;         // held events lost to the bounds
    std::uint64_t flushLeft_ = 0;    // held events still to go once it answered
    // Events lost to the bounds outside an outage: one warning a period.
    ZulUtil::RateLimiter overflowWarnings_;
};
using LinkProxyPtr = ZulUtil::Handle<LinkProxy>;

}  // namespace Corvane
