#pragma once

#include <Corvane/Corvane.h>
#include <Corvane/Metrics.h>
#include <CorvaneInternal/CorvaneInternal.h>
#include <CorvaneInternal/TopicStore.h>
#include <Zul/Object.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/Proxy.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/RateLimiter.h>
#include <ZulUtil/Shared.h>

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AccessControl.h"
#include "Event.h"
#include "EventSizeBudget.h"
#include "RetainedEvents.h"
#include "RetentionStore.h"
#include "RetentionWriter.h"
#include "Stats.h"
#include "Subscriber.h"
#include "SubscriberFactory.h"
#include "TraceLevels.h"

namespace Corvane {

// The set of subscribers of one topic. It adds subscribers (replacing an
// active one of the same identity), unsubscribes them, hands every event to
// each active subscriber, and keeps the subscribers whose delivery failed
// until the topic takes them. Every add, remove and publish sweeps the set:
// unsubscribed and replaced subscribers leave it at once, and a subscriber
// that failed stays, marked by its state, until the next of these moves it
// to the errored list. Made by its topic and shared with the topic's
// publisher and link objects.
//
// Publishing reads a snapshot of the active subscribers, replaced whenever
// the set changes, so an event costs one short lock to take the snapshot
// and one atomic read of each subscriber's state: no lock per subscriber.
// A publish that meets a subscriber gone inactive skips it and sweeps the
// set once after its deliveries.
//
// Threads: publish from any number of publishing threads at once; add,
// remove and takeErrored from the topic's operations. Lock order:
// subscribersMutex_, then snapshotMutex_, errorMutex_, a subscriber's state
// lock or the flusher's mutex. Delivery runs with no lock of the set held.
class TopicSubscribers : public ZulUtil::Shared {
public:
    // `retained` keeps the topic's history; null: a set of its own that
    // retains nothing until configured. `handOverMin`: see publish (0: every
    // event is delivered at once by the publishing thread).
    // `fanOutReadBytes`: see publish (0: reads stay whole).
    explicit TopicSubscribers(const TraceLevelsPtr& traceLevels, const RetainedEventsPtr& retained = nullptr,
                              std::size_t handOverMin = 0, std::size_t fanOutReadBytes = 0);

    // Enters `subscriber`, after telling the active subscriber of the same
    // identity, if any, that it is replaced. With `replay`, it first gets
    // the last *replay retained events (every one for SIZE_MAX), and then
    // every event published after them: taking the history and entering
    // the set happen under the history's lock, which every publish of a
    // retaining topic takes too.
    void add(const SubscriberPtr& subscriber, std::optional<std::size_t> replay = std::nullopt);
    // Unsubscribes the active subscriber with the identity of `proxy`;
    // traces "<identity>: not subscribed." when there is none.
    void remove(const Zul::ObjectPrx& proxy);
    // Sweeps out inactive subscribers (keeping those in Error for reaping)
    // and then, unlocked, hands the one `event` to every active subscriber.
    // Returns the retention writer's ticket when the topic retains it
    // durably, 0 otherwise.
    //
    // A `oneway` event published on an I/O thread while it dispatches a
    // read (Zul::ReadScope) is delivered when the read ends, with the
    // read's other events of this set, and spread over the reactors that
    // write the subscribers' connections: the subscribers of each other
    // reactor that this read gives at least `handOverMin` deliveries (events
    // times subscribers) get them there, in one task per reactor that
    // carries the read's events (the same counted blocks, not copies); the
    // others are delivered by this thread. A reactor runs its tasks in
    // order, and while one it was given is not done, the set hands it every
    // later read's deliveries too, so none overtakes another: the order per
    // subscriber is the order of publishing. Such a read asks for the
    // publisher's next read to be at most `fanOutReadBytes` divided by the
    // subscribers (Zul::ReadScope::limitNextRead): a read of many events to
    // many subscribers becomes several smaller ones, which the reactors
    // start on sooner and whose share for each subscriber fits its socket
    // rather than a fresh buffer. The delivery itself is
    // Subscriber::publish as ever, with its queue's bounds and drop counts,
    // only on another thread. The snapshot of the set is taken when the
    // event is published, as for any event.
    std::uint64_t publish(const EventPtr& event, bool oneway = false);

    const RetainedEventsPtr& retained() const noexcept { return retained_; }
    // Moves out the errored subscribers, most recent sweep first.
    std::list<SubscriberPtr> takeErrored();
    // True when an active subscriber of the set delivers to `id`. Takes
    // only the snapshot's lock.
    bool isSubscribed(const Zul::Identity& id) const;

    // Fills in the topic's counters, its subscribers (those not yet swept
    // out or reaped included) and its links. Takes the set's locks and each
    // subscriber's state lock, never a topic's lock, so it does not wait for
    // a topic operation that calls a peer.
    void describe(TopicMetrics& out) const;

private:
    // Takes the inactive subscribers out of `subscribers`, and the active
    // ones for which `onActive` returns false: those in Error to the front
    // of errored_, the others into `swept`.
    template <typename OnActive>
    void sweep(std::vector<SubscriberPtr>& subscribers, std::vector<SubscriberPtr>& swept, OnActive&& onActive);

    // The subscribers that publish hands events to, shared read-only.
    struct Snapshot : ZulUtil::Shared {
        std::vector<SubscriberPtr> subscribers;
    };
    using SnapshotPtr = ZulUtil::Handle<Snapshot>;

    SnapshotPtr current() const;
    // Counts one event as published and returns the snapshot for it:
    // within the dispatch of a read, the one this thread took earlier in
    // the same read while the set has not changed since (one atomic read
    // instead of a lock and two counts per event), and the count is added
    // once for the read, when it ends (before its deliveries are written);
    // else a fresh one, held by `taken`, and the count added at once.
    const Snapshot& snapshotForPublish(SnapshotPtr& taken);
    // What a thread keeps of the set it publishes to during one read:
    // the set, held so that no other can take its address meanwhile, the
    // snapshot and its version, and the snapshots it replaced in this
    // read (a publish on this thread may still read one). Emptied when
    // the read's dispatch ends.
    struct ReadSnapshot {
        ZulUtil::Handle<TopicSubscribers> set;
        std::uint64_t version = 0;
        SnapshotPtr snapshot;
        std::vector<SnapshotPtr> replaced;
        std::uint64_t published = 0;  // events of `set` not yet counted in its stats
        bool armed = false;           // the end of the read empties it
        ~ReadSnapshot();
    };
    // This thread's; null once the thread is ending.
    static ReadSnapshot* readSnapshotOfThisThread() noexcept;
    // Adds what `kept` counted for its set, and forgets it.
    static void addPublished(ReadSnapshot& kept) noexcept;
    static void endOfReadSnapshot();
    // Makes `subscribers` the set. REQUIRES: subscribersMutex_.
    void installLocked(std::vector<SubscriberPtr>&& subscribers) ZULUTIL_REQUIRES(subscribersMutex_);
    // Sweeps the set after a publish met an inactive subscriber.
    void sweepInactive();

    static constexpr std::size_t kSlots = 64;

    // A read's oneway events for one set and snapshot, kept on the reading
    // thread until the read ends.
    struct Staged {
        ZulUtil::Handle<TopicSubscribers> set;
        SnapshotPtr snapshot;
        std::vector<EventPtr> events;
    };
    // This thread's staged events, in the order they were published.
    static std::vector<Staged>& stagedOnThisThread();
    // True when events of this set published before now may not yet be
    // handed to their subscribers: staged for the end of a read, or handed
    // to a reactor that has not delivered them. (Another publisher's
    // staged events count too, which costs only a stay until the read's
    // end.)
    bool waitingDeliveries() const;
    // Keeps `event` for the end of the current read.
    void stage(const SnapshotPtr& snapshot, const EventPtr& event);
    // At the end of a read: delivers what the read staged.
    static void endOfRead();
    // Delivers `events` to the active subscribers of `snapshot`, spread
    // over their reactors as publish says.
    void deliverRead(const Snapshot& snapshot, std::vector<EventPtr>&& events);
    // Delivers every one of `events` to every active one of `subscribers`,
    // subscriber by subscriber, each one's share written before the next
    // (Zul::ReadScope::writeHeld); true when one of them was inactive.
    static bool deliverAll(const std::vector<EventPtr>& events, const std::vector<Subscriber*>& subscribers);
    // The hand-overs to reactor `reactor` not yet done (kSlots counters
    // shared by the reactors of the same remainder: a shared one only
    // hands over more often).
    std::atomic<std::uint32_t>& handedTo(int reactor) noexcept {
        return handedOver_[static_cast<std::size_t>(reactor) % kSlots];
    }

    const TraceLevelsPtr traceLevels_;
    const TopicStatsPtr stats_;
    const RetainedEventsPtr retained_;  // never null
    // Serialises the changes of the set (each makes a new snapshot).
    mutable ZulUtil::Mutex subscribersMutex_;
    // Held only to copy or replace snapshot_ (never null).
    mutable ZulUtil::Mutex snapshotMutex_;
    SnapshotPtr snapshot_ ZULUTIL_GUARDED_BY(snapshotMutex_);
    // Bumped, under snapshotMutex_, with every new snapshot_.
    std::atomic<std::uint64_t> version_{0};
    mutable ZulUtil::Mutex errorMutex_;
    std::list<SubscriberPtr> errored_ ZULUTIL_GUARDED_BY(errorMutex_);
    const std::size_t handOverMin_;
    const std::size_t fanOutReadBytes_;
    std::atomic<std::uint32_t> handedOver_[kSlots] = {};
    std::atomic<std::uint32_t> handedOverAll_{0};  // the sum of handedOver_
    std::atomic<std::uint32_t> staged_{0};         // Staged entries of this set not yet delivered
};
using TopicSubscribersPtr = ZulUtil::Handle<TopicSubscribers>;

// What a topic's publisher and link objects share: its subscriber set, the
// size its events may have, and a warning, at most one every few seconds,
// for the events that are refused for their size.
class EventEntry : public ZulUtil::Shared {
public:
    // `writer` may be null when the topic never retains durably.
    EventEntry(const TopicSubscribersPtr& subscribers, const TraceLevelsPtr& traceLevels, const std::string& topicName,
               const EventSizeBudget& room, const RetentionWriterPtr& writer = nullptr);

    // Publishes the event to the subscribers; raises
    // Zul::MemoryLimitException, and warns, when it is too large. Returns
    // the ticket of its store write when the topic retains it durably, 0
    // otherwise. A `oneway` event may be delivered after the read that
    // brought it (TopicSubscribers::publish).
    std::uint64_t publish(const EventPtr& event, bool oneway = false);

    // Calls `done` once the write of `ticket` is durable or failed.
    void whenStored(std::uint64_t ticket, RetentionWriter::Done done) const;

private:
    const TopicSubscribersPtr subscribers_;
    const TraceLevelsPtr traceLevels_;
    const std::string topicName_;
    const EventSizeBudget room_;
    const RetentionWriterPtr writer_;
    ZulUtil::Mutex warningMutex_;
    ZulUtil::RateLimiter refusalWarnings_ ZULUTIL_GUARDED_BY(warningMutex_){std::chrono::seconds(10)};
};
using EventEntryPtr = ZulUtil::Handle<EventEntry>;

// A topic's publisher object: takes any operation, undecoded, and publishes
// it as one event (cost from the context's "cost" entry) to the topic's
// subscribers. The publisher gets an empty, successful reply, or
// Zul::MemoryLimitException for an event too large to be sent on. The
// middleware's own operations (zul_ping, zul_isA, zul_ids, zul_id) are
// answered by the object itself, as by any object, and never published.
// Threads: the publish adapter's dispatch threads, any number at once.
class PublisherProxyI : public Zul::Blobject {
public:
    // With `access`, only clients allowed to publish on `topic` publish.
    PublisherProxyI(const EventEntryPtr& entry, const AccessControlPtr& access = nullptr,
                    const std::string& topic = {});

    bool zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq& outParams, const Zul::Current& current) override;
    // The same: the event copies the in-parameters into its own block,
    // from the caller's buffer or from where they were read.
    bool zul_invokeSpan(std::span<const Zul::Byte> inParams, Zul::ByteSeq& outParams,
                        const Zul::Current& current) override;

private:
    const EventEntryPtr entry_;
    const AccessControlPtr access_;
    const std::string topic_;
};

// A topic's link object: receives the events that upstream topics forward
// and publishes each as a forwarded event of cost 0, which this topic's own
// links do not pass on. Threads as PublisherProxyI.
class TopicLinkI : public CorvaneInternal::TopicLink {
public:
    // With `access`, only upstream instances allowed to publish on `topic`
    // forward.
    TopicLinkI(const EventEntryPtr& entry, const AccessControlPtr& access = nullptr, const std::string& topic = {});

    void forward(const std::string& op, Zul::OperationMode mode, const Zul::ByteSeq& data, const Zul::Context& context,
                 const Zul::Current& current) override;

private:
    const EventEntryPtr entry_;
    const AccessControlPtr access_;
    const std::string topic_;
};

// The servant of one topic: subscriptions, links to other topics (stored
// in the topic store and restored at start), its publisher and link
// proxies, and destruction. The topic's lock (mutex_, not recursive) is
// held for the whole of each locked operation (across the store writes; the
// remote calls of link and unlink are made without it); getName,
// getPublisher, getLinkProxy, isDestroyed and describe take no lock. Made
// and reaped by the topic manager.
//
// Threads: the topic adapter's dispatch threads and the topic manager.
// Lock order: the manager's lock, this topic's lock, then the factory's and
// the subscriber set's locks. The manager never takes a topic's lock: it
// reads the lock-free ended_, so a topic stalled in a store write holds up
// no topic lookup.
class TopicI : public CorvaneInternal::TopicInternal {
public:
    TopicI(const Zul::ObjectAdapterPtr& publishAdapter, const TraceLevelsPtr& traceLevels, const std::string& name,
           const LinkEntryDict& links, const SubscriberFactoryPtr& factory, const std::string& envName,
           const std::string& dbName, const AccessControlPtr& access = nullptr,
           const RetentionWriterPtr& writer = nullptr);
    ~TopicI() override;

    std::string getName(const Zul::Current& current) const override;
    Zul::ObjectPrx getPublisher(const Zul::Current& current) const override;
    void subscribe(const QoS& qos, const Zul::ObjectPrx& subscriber, const Zul::Current& current) override;
    void unsubscribe(const Zul::ObjectPrx& subscriber, const Zul::Current& current) override;
    void link(const TopicPrx& topic, std::int32_t cost, const Zul::Current& current) override;
    void unlink(const TopicPrx& topic, const Zul::Current& current) override;
    LinkInfoSeq getLinkInfoSeq(const Zul::Current& current) const override;
    void destroy(const Zul::Current& current) override;
    CorvaneInternal::TopicLinkPrx getLinkProxy(const Zul::Current& current) override;

    // What the facet "subscriptions" answers (TopicSubscriptionsI): true
    // while the topic delivers to an active subscription of the identity of
    // `subscriber`. Raises Zul::ObjectNotExistException once the topic is
    // destroyed. Takes no topic lock, so a check never waits for a topic
    // operation that calls a peer.
    bool isSubscribed(const Zul::ObjectPrx& subscriber, const Zul::Current& current) const;

    // True once destroy has run. Takes no lock.
    bool isDestroyed() const noexcept { return ended_; }

    // Sets the topic's retention and stores the setting (an off setting
    // removes it from the store). Raises BadRetention, changing nothing,
    // for a setting that cannot be used, and ObjectNotExist once destroyed.
    void setRetention(const RetentionSetting& setting, const Zul::Current& current);
    // The setting and events read back from the store at start.
    // REQUIRES: called by the topic manager before any request.
    void restoreRetention(const RetentionSetting& setting, std::vector<RetainedEvents::Entry>&& entries);
    // What the topic retains now; false once destroyed.
    bool describeRetention(RetentionState& out) const;

    // The topic's metrics record. Takes no topic lock (see
    // TopicSubscribers::describe); false, with `out` untouched, once the
    // topic is destroyed.
    bool describe(TopicMetrics& out) const;

private:
    // Raises Zul::ObjectNotExistException when the topic is destroyed.
    void checkNotDestroyed(const Zul::Current& current) const ZULUTIL_REQUIRES(mutex_);

    // What link and unlink need of the downstream topic: its name and its
    // link object, asked remotely without the topic's lock.
    struct Downstream {
        std::string name;
        CorvaneInternal::TopicLinkPrx linkPrx;
    };
    Downstream describeDownstream(const TopicPrx& topic) const;
    // Drops the errored subscribers; removes the links of failed link
    // subscribers from `links_` and the store.
    void reap() ZULUTIL_REQUIRES(mutex_);
    void writeRecord() ZULUTIL_REQUIRES(mutex_);
    // The "retention" database, opened on first use.
    RetentionSettingStore& settingStore() ZULUTIL_REQUIRES(mutex_);
    void destroyEndpoint(const std::string& objectName);

    const Zul::ObjectAdapterPtr publishAdapter_;
    const AccessControlPtr access_;  // null: every client may do everything
    const TraceLevelsPtr traceLevels_;
    const std::string name_;
    const SubscriberFactoryPtr factory_;
    Zul::ObjectPtr publisher_;
    Zul::ObjectPrx publisherPrx_;
    Zul::ObjectPtr linkObject_;
    CorvaneInternal::TopicLinkPrx linkPrx_;
    // The topic's lock; see the class comment.
    mutable ZulUtil::Mutex mutex_;
    // Set once by destroy, under mutex_; read with or without it.
    std::atomic<bool> ended_{false};
    const RetentionWriterPtr writer_;  // null: no durable retention
    RetainedEventsPtr retained_;
    TopicSubscribersPtr subscribers_;
    const EventSizeBudget room_;
    Durolith::ConnectionPtr connection_;
    TopicStore topics_ ZULUTIL_GUARDED_BY(mutex_);
    std::unique_ptr<RetentionSettingStore> settingStore_ ZULUTIL_GUARDED_BY(mutex_);
    // The store has a retention record of this topic.
    bool settingStored_ ZULUTIL_GUARDED_BY(mutex_) = false;
    LinkEntryDict links_ ZULUTIL_GUARDED_BY(mutex_);
};
using TopicIPtr = ZulUtil::Handle<TopicI>;

}  // namespace Corvane
