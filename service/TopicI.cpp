#include "TopicI.h"

#include <Zul/Communicator.h>
#include <Zul/DeferredReply.h>
#include <Zul/LocalException.h>
#include <Zul/Logger.h>
#include <Zul/MarshalStream.h>
#include <Zul/ReadScope.h>
#include <ZulUtil/Exception.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "LinkSubscriber.h"
#include "LogText.h"

namespace Corvane {

// ---------------------------------------------------------------------------
// TopicSubscribers

TopicSubscribers::TopicSubscribers(const TraceLevelsPtr& traceLevels, const RetainedEventsPtr& retained,
                                   std::size_t handOverMin, std::size_t fanOutReadBytes)
    : traceLevels_(traceLevels),
      stats_(new TopicStats),
      retained_(retained ? retained : RetainedEventsPtr(new RetainedEvents({}, nullptr, kRetentionSizeMaxDefault))),
      snapshot_(new Snapshot),
      handOverMin_(handOverMin),
      fanOutReadBytes_(fanOutReadBytes) {}

// Copies the handle under the lock and lets the caller read without it. This works because a
// snapshot is filled before it is installed and not changed afterwards: whoever changes the set
// copies the vector and installs another.
TopicSubscribers::SnapshotPtr TopicSubscribers::current() const {
    ZulUtil::Mutex::Lock sync(snapshotMutex_);
    return snapshot_;
}

void TopicSubscribers::installLocked(std::vector<SubscriberPtr>&& subscribers) {
    SnapshotPtr next = new Snapshot;
    next->subscribers = std::move(subscribers);
    ZulUtil::Mutex::Lock sync(snapshotMutex_);
    // The old snapshot goes with the last publish that still reads it; the
    // subscribers it alone holds were swept, and their sweep holds them too.
    std::swap(snapshot_, next);
    version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

namespace {
// This thread's ReadSnapshot, reached through an initial-exec pointer (no
// call per use); tReadSnapshotGone once the thread's copy has ended.
[[gnu::tls_model("initial-exec")]] thread_local void* tReadSnapshot = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool tReadSnapshotGone = false;
}  // namespace

TopicSubscribers::ReadSnapshot::~ReadSnapshot() {
    tReadSnapshot = nullptr;
    tReadSnapshotGone = true;
}

TopicSubscribers::ReadSnapshot* TopicSubscribers::readSnapshotOfThisThread() noexcept {
    if (tReadSnapshot) [[likely]]
        return static_cast<ReadSnapshot*>(tReadSnapshot);
    if (tReadSnapshotGone) return nullptr;
    static thread_local ReadSnapshot kept;
    tReadSnapshot = &kept;
    return &kept;
}

void TopicSubscribers::addPublished(ReadSnapshot& kept) noexcept {
    if (kept.published == 0 || !kept.set) return;
    kept.set->stats_->published.add(kept.published);
    kept.published = 0;
}

void TopicSubscribers::endOfReadSnapshot() {
    ReadSnapshot* kept = readSnapshotOfThisThread();
    if (!kept) return;
    addPublished(*kept);
    // Released outside the thread's copy: a snapshot's last handle may end
    // subscribers, whose ending must find the copy consistent.
    ZulUtil::Handle<TopicSubscribers> set = std::move(kept->set);
    SnapshotPtr snapshot = std::move(kept->snapshot);
    std::vector<SnapshotPtr> replaced;
    replaced.swap(kept->replaced);
    kept->armed = false;
}

const TopicSubscribers::Snapshot& TopicSubscribers::snapshotForPublish(SnapshotPtr& taken) {
    ReadSnapshot* kept = Zul::ReadScope::active() ? readSnapshotOfThisThread() : nullptr;
    if (!kept) {
        stats_->published.add();
        taken = current();
        return *taken;
    }
    if (kept->set.get() == this && kept->version == version_.load(std::memory_order_acquire)) {
        ++kept->published;
        return *kept->snapshot;
    }
    if (!kept->armed) {
        Zul::ReadScope::atEnd(&TopicSubscribers::endOfReadSnapshot);
        kept->armed = true;
    }
    // What a publish earlier in this read on this thread reads stays until
    // the read's end.
    if (kept->snapshot) kept->replaced.push_back(std::move(kept->snapshot));
    {
        ZulUtil::Mutex::Lock sync(snapshotMutex_);
        kept->snapshot = snapshot_;
        kept->version = version_.load(std::memory_order_relaxed);
    }
    if (kept->set.get() != this) {
        addPublished(*kept);
        kept->set = this;
    }
    ++kept->published;
    return *kept->snapshot;
}

// Sorts the entries three ways in one pass. With A active, B failed, C unsubscribed and D active,
// and an `onActive` that accepts both active ones, `subscribers` ends as A, D, while B goes to
// errored_ and C to `swept`. Callers work on a copy of the snapshot's vector, so publishers do not
// see the moves.
template <typename OnActive>
void TopicSubscribers::sweep(std::vector<SubscriberPtr>& subscribers, std::vector<SubscriberPtr>& swept,
                             OnActive&& onActive) {
    std::list<SubscriberPtr> newErrors;
    // One walk keeps the order of the subscribers that stay.
    auto out = subscribers.begin();
    for (auto in = subscribers.begin(); in != subscribers.end(); ++in) {
        // `onActive` may itself end the subscriber, by replacing or unsubscribing it, and then
        // returns false. The state is therefore read again below, and a subscriber found in error
        // there is kept for reaping instead of being dropped.
        if (!(*in)->inactive() && onActive(*in)) {
            // The test avoids moving a handle onto itself while no entry has been taken out yet.
            if (out != in) *out = std::move(*in);
            ++out;
        } else if ((*in)->error()) {
            newErrors.push_back(std::move(*in));
        } else {
            swept.push_back(std::move(*in));
        }
    }
    subscribers.erase(out, subscribers.end());
    if (!newErrors.empty()) {
        // errorMutex_ is taken just for the splice, which relinks list nodes without copying
        // handles, and not at all when nothing failed.
        ZulUtil::Mutex::Lock errorSync(errorMutex_);
        errored_.splice(errored_.begin(), newErrors);
    }
}

void TopicSubscribers::add(const SubscriberPtr& subscriber, std::optional<std::size_t> replay) {
    Zul::Identity id = subscriber->id();
    // Swept-out subscribers are released after the lock: a subscriber's
    // last handle may go with them.
    std::vector<SubscriberPtr> swept;
    ZulUtil::Mutex::Lock sync(subscribersMutex_);
    std::vector<SubscriberPtr> next = current()->subscribers;
    // Every change of the set sweeps it, so that subscriptions that churn
    // while nothing is published do not pile up.
    sweep(next, swept, [&](const SubscriberPtr& s) {
        if (!(s->id() == id)) return true;
        s->replace();
        return false;
    });
    subscriber->stats().attach(stats_);
    subscriber->activate();
    next.push_back(subscriber);
    if (!replay) {
        installLocked(std::move(next));
        return;
    }
    // The history goes to the subscriber's queue before any live event can
    // reach it: a publish that appended after the history was taken reads
    // the snapshot installed here. Handing events over never waits for the
    // subscriber, so the publishers of this topic wait only for the
    // copying.
    ZulUtil::Mutex::Lock retainedSync(retained_->mutex());
    for (const EventPtr& event : retained_->replayLocked(*replay)) subscriber->publish(event);
    installLocked(std::move(next));
}

void TopicSubscribers::remove(const Zul::ObjectPrx& proxy) {
    Zul::Identity id = proxy->zul_getIdentity();
    std::vector<SubscriberPtr> swept;
    ZulUtil::Mutex::Lock sync(subscribersMutex_);
    std::vector<SubscriberPtr> next = current()->subscribers;
    bool found = false;
    sweep(next, swept, [&](const SubscriberPtr& s) {
        // Once one match has been unsubscribed, `found` makes the remaining active subscribers
        // stay without comparing identities.
        if (found || !(s->id() == id)) return true;
        s->unsubscribe();
        found = true;
        return false;
    });
    // Installed even when no identity matched, because the sweep may have taken out subscribers
    // that had gone inactive earlier.
    installLocked(std::move(next));
    if (!found && traceLevels_->topicLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
        out << id << ": not subscribed.";
    }
}

std::uint64_t TopicSubscribers::publish(const EventPtr& event, bool oneway) {
    SnapshotPtr taken;
    const Snapshot* snapshot = nullptr;
    std::uint64_t ticket = 0;
    if (retained_->on()) [[unlikely]] {
        // Under the history's lock, which a subscriber's replay takes too.
        stats_->published.add();
        const EventPtr kept = Event::keepable(event);
        ZulUtil::Mutex::Lock sync(retained_->mutex());
        if (retained_->on()) ticket = retained_->appendLocked(kept);
        taken = current();
        snapshot = taken.get();
    } else {
        snapshot = &snapshotForPublish(taken);
    }
    // A lone subscriber has nothing to spread: delivered at once, unless
    // events before this one still wait for their delivery.
    if (oneway && handOverMin_ > 0 && (snapshot->subscribers.size() > 1 || waitingDeliveries()) &&
        Zul::ReadScope::reactor() >= 0 && Zul::ReadScope::active()) {
        stage(SnapshotPtr(const_cast<Snapshot*>(snapshot)), event);
        return ticket;
    }
    bool sawInactive = false;
    for (const SubscriberPtr& s : snapshot->subscribers) {
        if (s->inactive()) {
            sawInactive = true;
            continue;
        }
        s->publish(event);
    }
    if (sawInactive) sweepInactive();
    return ticket;
}

std::vector<TopicSubscribers::Staged>& TopicSubscribers::stagedOnThisThread() {
    thread_local std::vector<Staged> staged;
    return staged;
}

bool TopicSubscribers::waitingDeliveries() const {
    return staged_.load(std::memory_order_acquire) != 0 || handedOverAll_.load(std::memory_order_acquire) != 0;
}

void TopicSubscribers::stage(const SnapshotPtr& snapshot, const EventPtr& event) {
    std::vector<Staged>& staged = stagedOnThisThread();
    if (staged.empty()) Zul::ReadScope::atEnd(&TopicSubscribers::endOfRead);
    // A read usually publishes on one topic; a changed set starts a new
    // entry, delivered after the one before.
    for (auto p = staged.rbegin(); p != staged.rend(); ++p) {
        if (p->set.get() != this) continue;
        if (p->snapshot == snapshot) {
            p->events.push_back(event);
            return;
        }
        break;
    }
    staged.push_back(Staged{this, snapshot, {event}});
    staged_.fetch_add(1, std::memory_order_relaxed);
}

void TopicSubscribers::endOfRead() {
    std::vector<Staged> staged;
    staged.swap(stagedOnThisThread());
    // A delivery below may stage again (a new read's worth, for a new end
    // of read): that goes to the thread's fresh list.
    for (Staged& s : staged) {
        s.set->deliverRead(*s.snapshot, std::move(s.events));
        s.set->staged_.fetch_sub(1, std::memory_order_release);
    }
}

void TopicSubscribers::deliverRead(const Snapshot& snapshot, std::vector<EventPtr>&& events) {
    const int here = Zul::ReadScope::reactor();
    bool sawInactive = false;
    std::vector<Subscriber*> local;
    std::vector<std::pair<int, std::vector<SubscriberPtr>>> others;
    for (const SubscriberPtr& s : snapshot.subscribers) {
        if (s->inactive()) {
            sawInactive = true;
            continue;
        }
        const int reactor = s->reactor();
        if (reactor < 0 || reactor == here) {
            local.push_back(s.get());
            continue;
        }
        auto p = std::find_if(others.begin(), others.end(), [reactor](const auto& o) { return o.first == reactor; });
        if (p == others.end()) {
            others.emplace_back(reactor, std::vector<SubscriberPtr>());
            p = std::prev(others.end());
        }
        p->second.push_back(s);
    }
    if (local.empty() && others.size() == 1 && handedTo(others.front().first).load(std::memory_order_acquire) == 0) {
        // Every subscriber on one other reactor: nothing to spread, and
        // handing the whole read over would only add that reactor's
        // wake-up to this thread's work, which is then not shared.
        for (const SubscriberPtr& s : others.front().second) local.push_back(s.get());
        others.clear();
    }
    // A read to many subscribers leaves each of them a large share: the
    // publisher's next read is smaller.
    if (fanOutReadBytes_ > 0 && !others.empty()) {
        Zul::ReadScope::limitNextRead(fanOutReadBytes_ / snapshot.subscribers.size());
    }
    // One list of the read's events, shared by the tasks.
    const auto shared = std::make_shared<const std::vector<EventPtr>>(std::move(events));
    for (auto& [reactor, subscribers] : others) {
        std::atomic<std::uint32_t>& handed = handedTo(reactor);
        // Too little to pay for the other reactor's wake-up: delivered
        // here, unless an earlier hand-over there is not done yet.
        if (shared->size() * subscribers.size() < handOverMin_ && handed.load(std::memory_order_acquire) == 0) {
            for (const SubscriberPtr& s : subscribers) local.push_back(s.get());
            continue;
        }
        handed.fetch_add(1, std::memory_order_relaxed);
        handedOverAll_.fetch_add(1, std::memory_order_relaxed);
        Zul::ReadScope::post(reactor, [set = TopicSubscribersPtr(this), subscribers = std::move(subscribers), shared,
                                       reactor = reactor] {
            std::vector<Subscriber*> targets;
            targets.reserve(subscribers.size());
            for (const SubscriberPtr& s : subscribers) targets.push_back(s.get());
            const bool inactive = deliverAll(*shared, targets);
            // Released after the deliveries: a read that sees no hand-over
            // left delivers after them.
            set->handedTo(reactor).fetch_sub(1, std::memory_order_release);
            set->handedOverAll_.fetch_sub(1, std::memory_order_release);
            if (inactive) set->sweepInactive();
        });
    }
    if (deliverAll(*shared, local)) sawInactive = true;
    if (sawInactive) sweepInactive();
}

bool TopicSubscribers::deliverAll(const std::vector<EventPtr>& events, const std::vector<Subscriber*>& subscribers) {
    bool sawInactive = false;
    for (Subscriber* s : subscribers) {
        for (const EventPtr& event : events) {
            if (s->inactive()) {
                sawInactive = true;
                break;
            }
            s->publish(event);
        }
        // This subscriber's share leaves now, in one write, and the next
        // subscriber's requests go into the same buffer of this thread: a
        // read's deliveries keep one buffer in use, not one per subscriber
        // that grows, copies and faults in fresh pages on every read.
        Zul::ReadScope::writeHeld();
    }
    return sawInactive;
}

void TopicSubscribers::sweepInactive() {
    std::vector<SubscriberPtr> swept;
    ZulUtil::Mutex::Lock sync(subscribersMutex_);
    std::vector<SubscriberPtr> next = current()->subscribers;
    const std::size_t before = next.size();
    sweep(next, swept, [](const SubscriberPtr&) { return true; });
    // Several publishers can meet the same inactive subscriber. If the set has 5 entries and 2 are
    // inactive, the first sweep installs 3; the next one starts from 3, removes nothing and keeps
    // the current snapshot.
    if (next.size() != before) installLocked(std::move(next));
}

bool TopicSubscribers::isSubscribed(const Zul::Identity& id) const {
    const SnapshotPtr snapshot = current();
    for (const SubscriberPtr& s : snapshot->subscribers) {
        if (!s->persistent() && s->id() == id && !s->inactive()) return true;
    }
    return false;
}

// Swapping empties errored_ in one short lock, so each errored subscriber is handed out once. From
// then on the caller's list holds it, and describe no longer reports it.
std::list<SubscriberPtr> TopicSubscribers::takeErrored() {
    ZulUtil::Mutex::Lock sync(errorMutex_);
    std::list<SubscriberPtr> result;
    result.swap(errored_);
    return result;
}

void TopicSubscribers::describe(TopicMetrics& out) const {
    out.published = stats_->published.get();
    const TopicStats::Deliveries deliveries = stats_->deliveries();
    out.delivered = deliveries.delivered;
    out.forwarded = deliveries.forwarded;
    out.filtered = deliveries.filtered;
    out.droppedFailed = stats_->droppedFailed.get();
    out.droppedQueueFull = stats_->droppedQueueFull.get();
    out.droppedOutage = stats_->droppedOutage.get();
    out.droppedGone = stats_->droppedGone.get();

    // Used for both the current snapshot and the errored list, so a failed subscriber still shows
    // up until it is reaped. A state other than "active" or "error" is counted as ended.
    auto add = [&out](const SubscriberPtr& s) {
        SubscriberMetrics m;
        s->describe(m);
        if (m.state == "active") {
            ++out.subscribersActive;
        } else if (m.state == "error") {
            ++out.subscribersError;
        } else {
            ++out.subscribersEnded;
        }
        if (auto* link = dynamic_cast<const LinkSubscriber*>(s.get())) {
            LinkMetrics l;
            link->describeLink(l);
            // Link losses are added to the topic's own outage counter: a counter of 4 and two
            // links with losses of 3 and 0 give 7.
            out.droppedOutage += link->outageLosses();
            out.links.push_back(std::move(l));
        }
        out.subscribers.push_back(std::move(m));
    };
    const SnapshotPtr snapshot = current();
    for (const SubscriberPtr& s : snapshot->subscribers) add(s);
    ZulUtil::Mutex::Lock errorSync(errorMutex_);
    for (const SubscriberPtr& s : errored_) add(s);
}

// ---------------------------------------------------------------------------
// EventEntry

EventEntry::EventEntry(const TopicSubscribersPtr& subscribers, const TraceLevelsPtr& traceLevels,
                       const std::string& topicName, const EventSizeBudget& room, const RetentionWriterPtr& writer)
    : subscribers_(subscribers), traceLevels_(traceLevels), topicName_(topicName), room_(room), writer_(writer) {}

void EventEntry::whenStored(std::uint64_t ticket, RetentionWriter::Done done) const {
    if (writer_) {
        writer_->whenStored(ticket, std::move(done));
    } else {
        done({});
    }
}

std::uint64_t EventEntry::publish(const EventPtr& event, bool oneway) {
    try {
        room_.checkEvent(*event);
    } catch (const Zul::MemoryLimitException& ex) {
        // A oneway publisher never sees the refusal: the log says it, but
        // not for every event of a flood.
        bool warn = false;
        {
            ZulUtil::Mutex::Lock sync(warningMutex_);
            warn = refusalWarnings_.allow();
        }
        if (warn) {
            Zul::Warning out(traceLevels_->logger);
            out << "topic \"" << topicName_ << "\": " << (event->forwarded ? "forwarded " : "") << "operation \""
                << event->op << "\": " << ex.message();
        }
        throw;
    }
    return subscribers_->publish(event, oneway);
}

// ---------------------------------------------------------------------------
// PublisherProxyI

namespace {
// The operations that every object of the middleware answers itself.
bool isObjectOperation(const std::string& op) {
    // Every event pays for this test: most operations differ in "zul_".
    if (op.size() < 6 || op.compare(0, 4, "zul_") != 0) return false;
    return op == "zul_ping" || op == "zul_isA" || op == "zul_ids" || op == "zul_id";
}
}  // namespace

PublisherProxyI::PublisherProxyI(const EventEntryPtr& entry, const AccessControlPtr& access, const std::string& topic)
    : entry_(entry), access_(access), topic_(topic) {}

bool PublisherProxyI::zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq& outParams, const Zul::Current& current) {
    return zul_invokeSpan(inParams, outParams, current);
}

bool PublisherProxyI::zul_invokeSpan(std::span<const Zul::Byte> inParams, Zul::ByteSeq& outParams,
                                     const Zul::Current& current) {
    if (isObjectOperation(current.operation)) {
        // The middleware's own operations (a ping, a type check) are asked
        // of this object, not published: answered as any object answers.
        Zul::MarshalStream in;
        in.bytes().assign(inParams.begin(), inParams.end());
        Zul::MarshalStream out;
        Zul::Object::dispatch(in, out, current);
        outParams.swap(out.bytes());
        return true;
    }
    if (access_) access_->check(AccessControl::Publish, topic_, current);
    EventPtr event =
        Event::create(false, costFromContext(current.ctx), current.operation, current.mode, inParams, current.ctx);
    const std::uint64_t ticket = entry_->publish(event, current.requestId == 0);
    if (ticket != 0) [[unlikely]] {
        // A durable topic: a twoway publisher hears back once its event is
        // in the store. The reply is sent by the writer's thread, so this
        // thread (the connection's I/O thread by default) goes on at once.
        Zul::DeferredReply reply = Zul::DeferredReply::defer(current);
        if (reply.pending()) {
            entry_->whenStored(ticket, [reply](const std::string& failure) mutable {
                if (failure.empty()) {
                    reply.succeed();
                } else {
                    reply.fail(failure);
                }
            });
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// TopicLinkI

TopicLinkI::TopicLinkI(const EventEntryPtr& entry, const AccessControlPtr& access, const std::string& topic)
    : entry_(entry), access_(access), topic_(topic) {}

void TopicLinkI::forward(const std::string& op, Zul::OperationMode mode, const Zul::ByteSeq& data,
                         const Zul::Context& context, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Publish, topic_, current);
    // The size is checked again here: the upstream service may allow
    // larger messages.
    EventPtr event = Event::create(true, 0, op, mode, data, context);
    entry_->publish(event, current.requestId == 0);
}

// ---------------------------------------------------------------------------
// TopicI

TopicI::TopicI(const Zul::ObjectAdapterPtr& publishAdapter, const TraceLevelsPtr& traceLevels, const std::string& name,
               const LinkEntryDict& links, const SubscriberFactoryPtr& factory, const std::string& envName,
               const std::string& dbName, const AccessControlPtr& access, const RetentionWriterPtr& writer)
    : publishAdapter_(publishAdapter),
      access_(access),
      traceLevels_(traceLevels),
      name_(name),
      factory_(factory),
      writer_(writer),
      room_(publishAdapter->getCommunicator()->getProperties()),
      connection_(Durolith::createConnection(publishAdapter->getCommunicator(), envName)),
      topics_(connection_, dbName, false),
      links_(links) {
    retained_ = new RetainedEvents(name_, writer_, factory_->settings().retentionSizeMax, factory_->memory());
    subscribers_ = new TopicSubscribers(traceLevels_, retained_, factory_->settings().handOverMin,
                                        factory_->settings().fanOutReadBytes);

    EventEntryPtr eventEntry = new EventEntry(subscribers_, traceLevels_, name_, room_, writer_);
    publisher_ = new PublisherProxyI(eventEntry, access_, name_);
    publisherPrx_ = publishAdapter_->add(publisher_, Zul::Identity{"publish", name_});

    linkObject_ = new TopicLinkI(eventEntry, access_, name_);
    linkPrx_ =
        CorvaneInternal::TopicLinkPrx::uncheckedCast(publishAdapter_->add(linkObject_, Zul::Identity{"link", name_}));

    for (const auto& [linkedName, entry] : links_) {
        if (traceLevels_->topicLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
            out << escapeText(name_) << " relink " << escapeText(linkedName);
        }
        subscribers_->add(factory_->createLinkSubscriber(entry.linkPrx, entry.cost));
    }
}

TopicI::~TopicI() = default;

// Takes no lock because name_ is const, and does not check for destruction. The two proxy getters
// below work alike: their proxies are set in the constructor and not changed later.
std::string TopicI::getName(const Zul::Current& current) const {
    if (access_) access_->check(AccessControl::Any, name_, current);
    return name_;
}

Zul::ObjectPrx TopicI::getPublisher(const Zul::Current& current) const {
    if (access_) access_->check(AccessControl::Any, name_, current);
    return publisherPrx_;
}

CorvaneInternal::TopicLinkPrx TopicI::getLinkProxy(const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Any, name_, current);
    return linkPrx_;
}

void TopicI::checkNotDestroyed(const Zul::Current& current) const {
    if (ended_) {
        throw Zul::ObjectNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation);
    }
}

namespace {

// The QoS entry "replay": "all" or a count of events; absent: no replay.
std::optional<std::size_t> replayOf(const QoS& qos) {
    auto p = qos.find(kReplayKey);
    if (p == qos.end()) return std::nullopt;
    const std::string& text = p->second;
    if (text == "all") return std::numeric_limits<std::size_t>::max();
    std::size_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || text.front() == '+') {
        throw ZulUtil::IllegalArgumentException(
            __FILE__, __LINE__, "QoS entry \"replay\" must be \"all\" or a number of events, not " + quoteName(text));
    }
    return count;
}

}  // namespace

void TopicI::subscribe(const QoS& qos, const Zul::ObjectPrx& subscriber, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Subscribe, name_, current);
    ZulUtil::Mutex::Lock sync(mutex_);
    checkNotDestroyed(current);

    Zul::Identity id = subscriber->zul_getIdentity();
    if (traceLevels_->topicLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
        out << "Subscribe: " << Zul::identityToString(id);
        if (traceLevels_->topicLevel > 1) {
            out << " QoS: ";
            bool first = true;
            for (const auto& [key, value] : qos) {
                if (!first) out << ',';
                out << '[' << escapeText(key) << ',' << escapeText(value) << ']';
                first = false;
            }
        }
    }

    const std::optional<std::size_t> replay = replayOf(qos);
    reap();
    room_.checkAddress(subscriber, "subscriber");
    subscribers_->add(factory_->createSubscriber(qos, subscriber), replay);
}

void TopicI::unsubscribe(const Zul::ObjectPrx& subscriber, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Subscribe, name_, current);
    ZulUtil::Mutex::Lock sync(mutex_);
    checkNotDestroyed(current);

    if (!subscriber) {
        if (traceLevels_->topicLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
            out << "unsubscribe with null subscriber.";
        }
        return;
    }

    Zul::Identity id = subscriber->zul_getIdentity();
    if (traceLevels_->topicLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
        out << "Unsubscribe: " << Zul::identityToString(id);
    }

    reap();
    subscribers_->remove(subscriber);
}

TopicI::Downstream TopicI::describeDownstream(const TopicPrx& topic) const {
    // Remote twoway calls, bounded by N.Link.Timeout and made without
    // the topic's lock, so that a downstream instance that does not answer
    // holds up nothing but this call.
    if (!topic) throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__, "the topic to link is a null proxy");
    const int timeout = factory_->settings().linkTimeoutMs;
    auto bounded = TopicPrx::uncheckedCast(topic->zul_timeout(timeout));
    Downstream d;
    CorvaneInternal::TopicInternalPrx internal;
    try {
        d.name = bounded->getName();
        internal = CorvaneInternal::TopicInternalPrx::checkedCast(bounded);
        if (internal) d.linkPrx = internal->getLinkProxy();
    } catch (const Zul::TimeoutException&) {
        // Reported as the caller's failure, not as one of this topic.
        throw Zul::UnknownLocalException(__FILE__, __LINE__,
                                         "the topic to link did not answer within " + factory_->settings().prefix +
                                             "Link.Timeout (" + std::to_string(timeout) + " ms); nothing was changed");
    } catch (const Zul::LocalException& ex) {
        throw Zul::UnknownLocalException(
            __FILE__, __LINE__,
            "cannot reach the topic to link: " + describeFailure(ex, false) + "; nothing was changed");
    }
    if (!internal) {
        throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__,
                                                "the object to link is not a topic of an event service");
    }
    return d;
}

void TopicI::link(const TopicPrx& topic, std::int32_t cost, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Admin, name_, current);
    {
        ZulUtil::Mutex::Lock sync(mutex_);
        checkNotDestroyed(current);
    }
    const Downstream downstream = describeDownstream(topic);

    ZulUtil::Mutex::Lock sync(mutex_);
    checkNotDestroyed(current);

    reap();

    const std::string& linkedName = downstream.name;
    if (traceLevels_->topicLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
        out << escapeText(name_) << " link " << escapeText(linkedName) << " cost " << cost;
    }

    room_.checkAddress(downstream.linkPrx, "linked topic");

    if (links_.count(linkedName) != 0) throw LinkExists(linkedName);

    LinkEntry entry;
    entry.linkPrx = downstream.linkPrx;
    entry.cost = cost;
    entry.topic = topic;
    links_.emplace(linkedName, entry);

    writeRecord();

    subscribers_->add(factory_->createLinkSubscriber(downstream.linkPrx, cost));
}

void TopicI::unlink(const TopicPrx& topic, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Admin, name_, current);
    {
        ZulUtil::Mutex::Lock sync(mutex_);
        checkNotDestroyed(current);
    }
    const Downstream downstream = describeDownstream(topic);

    ZulUtil::Mutex::Lock sync(mutex_);
    checkNotDestroyed(current);

    reap();

    const std::string& linkedName = downstream.name;
    auto p = links_.find(linkedName);
    if (p == links_.end()) {
        if (traceLevels_->topicLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
            out << escapeText(name_) << " unlink " << escapeText(linkedName) << " failed - not linked";
        }
        throw NoSuchLink(linkedName);
    }

    links_.erase(p);
    writeRecord();

    if (traceLevels_->topicLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
        out << escapeText(name_) << " unlink " << escapeText(linkedName);
    }

    subscribers_->remove(downstream.linkPrx);
}

LinkInfoSeq TopicI::getLinkInfoSeq(const Zul::Current& current) const {
    if (access_) access_->check(AccessControl::Any, name_, current);
    ZulUtil::Mutex::Lock sync(mutex_);
    checkNotDestroyed(current);

    // Reaping changes the topic; the servant operation is const only
    // because the interface declares it so.
    const_cast<TopicI*>(this)->reap();

    LinkInfoSeq result;
    result.reserve(links_.size());
    for (const auto& [linkedName, entry] : links_) {
        LinkInfo info;
        info.topic = entry.topic;
        info.name = linkedName;
        info.cost = entry.cost;
        result.push_back(std::move(info));
    }
    return result;
}

void TopicI::destroy(const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Admin, name_, current);
    ZulUtil::Mutex::Lock sync(mutex_);
    checkNotDestroyed(current);

    // The record goes before the reply: a destroy that was acknowledged
    // stays done across a crash. The topic manager drops the servant at
    // its next reaping pass, whose erase then finds nothing.
    topics_.erase(name_);
    if (settingStored_) settingStore().erase(name_);
    retained_->drop();
    ended_ = true;
    destroyEndpoint("publish");
    destroyEndpoint("link");
}

void TopicI::destroyEndpoint(const std::string& objectName) {
    Zul::Identity id{objectName, name_};
    if (traceLevels_->topicLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
        out << "destroying " << id;
    }
    // Stops new requests from finding the object. A publish already running can finish, because
    // the servant holds the EventEntry and through it the subscriber set.
    publishAdapter_->remove(id);
}

bool TopicI::isSubscribed(const Zul::ObjectPrx& subscriber, const Zul::Current& current) const {
    if (access_) access_->check(AccessControl::Subscribe, name_, current);
    if (ended_) {
        throw Zul::ObjectNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation);
    }
    return subscriber && subscribers_->isSubscribed(subscriber->zul_getIdentity());
}

bool TopicI::describe(TopicMetrics& out) const {
    // Reads the atomic flag instead of locking. subscribers_ can be used without the lock because
    // it is set in the constructor and not replaced; a destroy that comes just after this test
    // still leaves it valid.
    if (ended_) return false;
    out.name = name_;
    subscribers_->describe(out);
    return true;
}

void TopicI::reap() {
    if (ended_) return;

    bool erased = false;
    std::list<SubscriberPtr> errored = subscribers_->takeErrored();
    for (const SubscriberPtr& subscriber : errored) {
        ZUL_ASSERT(subscriber->error());
        if (!subscriber->persistent()) continue;

        Zul::Identity id = subscriber->id();
        // A link subscriber's identity is the downstream link object's,
        // whose category is the downstream topic's name: the key in links_.
        if (links_.erase(id.category) != 0) {
            erased = true;
            if (traceLevels_->topicLevel > 0) {
                Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
                out << "reaping " << id;
            }
        } else if (traceLevels_->topicLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
            out << "reaping " << id << " failed - not in database";
        }
    }
    if (erased) writeRecord();
}

RetentionSettingStore& TopicI::settingStore() {
    if (!settingStore_) settingStore_ = std::make_unique<RetentionSettingStore>(connection_, kRetentionDatabase, true);
    return *settingStore_;
}

void TopicI::setRetention(const RetentionSetting& setting, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Admin, name_, current);
    ZulUtil::Mutex::Lock sync(mutex_);
    checkNotDestroyed(current);
    checkSetting(setting, factory_->settings().retentionSizeMax, factory_->settings().prefix + "Retention.SizeMax");
    if (setting.durable && !writer_) {
        BadRetention ex;
        ex.reason = "this service has no store for durable retention";
        throw ex;
    }
    if (traceLevels_->topicLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicCategory);
        out << quoteName(name_) << " retain";
        if (!retains(setting)) out << " off";
        if (setting.events > 0) out << " events " << setting.events;
        if (setting.seconds > 0) out << " seconds " << setting.seconds;
        if (setting.bytes > 0) out << " bytes " << setting.bytes;
        if (setting.durable) out << " durable";
    }
    // The record first: a setting that was acknowledged survives a crash.
    if (retains(setting)) {
        settingStore().put(std::make_pair(name_, setting));
        settingStored_ = true;
    } else if (settingStored_) {
        settingStore().erase(name_);
        settingStored_ = false;
    }
    retained_->configure(setting);
}

void TopicI::restoreRetention(const RetentionSetting& setting, std::vector<RetainedEvents::Entry>&& entries) {
    ZulUtil::Mutex::Lock sync(mutex_);
    settingStored_ = true;
    retained_->configure(setting);
    retained_->restore(std::move(entries));
}

bool TopicI::describeRetention(RetentionState& out) const {
    if (ended_) return false;
    out.name = name_;
    retained_->describe(out);
    return true;
}

// Writes the complete link map under the topic's name, not just the difference, so callers change
// links_ first. REQUIRES: the topic lock, as links_ is read here.
void TopicI::writeRecord() { topics_.put(std::make_pair(name_, links_)); }

}  // namespace Corvane
