/*
 * Makes subscribers and shares delivery queues among them. A create operation picks the delivery
 * form, acquires the queue for it, which counts one user, and only then builds the subscriber;
 * that subscriber's destructor gives the count back through releaseProxy. Oneway queues live in
 * onewayQueues_ and count their own users, while the other queues sit in proxies_ with a count
 * beside them, or in retired_ once a failed one has been replaced. All three are guarded by
 * mutex_, and link proxies are closed and given to the monitor outside it.
 */
#include "SubscriberFactory.h"

#include <Zul/Logger.h>
#include <ZulUtil/Exception.h>

#include <algorithm>
#include <vector>

#include "BatchObjectSubscriber.h"
#include "LinkProxy.h"
#include "LinkSubscriber.h"
#include "LogText.h"
#include "ObjectDeliveryQueue.h"
#include "ObjectSubscriber.h"

namespace Corvane {

// Members are initialised in the order the class declares them, so settings_ has to stay declared
// ahead of queueSettings_, memory_ and monitor_, which are built from it.
SubscriberFactory::SubscriberFactory(const Zul::CommunicatorPtr& communicator, const TraceLevelsPtr& traceLevels,
                                     const FlusherPtr& flusher, const std::string& serviceName)
    : traceLevels_(traceLevels),
      flusher_(flusher),
      settings_(DeliverySettings::fromProperties(communicator->getProperties(), serviceName)),
      queueSettings_(SharedDeliverySettingsPtr(new SharedDeliverySettings(settings_))),
      memory_(new MemoryBudget(settings_.memoryMaxBytes, settings_.prefix + "Delivery.MemoryMax", traceLevels->logger)),
      monitor_(new LinkMonitor(traceLevels, settings_.linkRetryIntervalMs)) {
    monitor_->start(0);
}

SubscriberFactory::~SubscriberFactory() {
    // A factory that was never stopped by its owner (a failed start) still
    // ends the thread it started.
    if (!stopped_) monitor_->stop();
}

void SubscriberFactory::stop() {
    // Set before anything else, so that the destructor does not stop the monitor a second time.
    stopped_ = true;
    monitor_->stop();
    // What the subscribers' queues still hold is lost with the service.
    // (Asked after the factory's mutex, which stays innermost.)
    std::vector<DeliveryQueuePtr> all;
    {
        ZulUtil::Mutex::Lock sync(mutex_);
        for (const auto& [target, shared] : proxies_) all.push_back(shared.proxy);
        for (const SharedProxy& shared : retired_) all.push_back(shared.proxy);
        // The table yields plain pointers. Taking a handle is sound only under mutex_: a queue in
        // the table has a user that holds it, and that user must pass through mutex_ to release
        // it.
        onewayQueues_.forEach([&](OnewayDeliveryQueue* queue) { all.push_back(DeliveryQueuePtr(queue)); });
    }
    std::size_t events = 0;
    std::size_t proxies = 0;
    for (const DeliveryQueuePtr& proxy : all) {
        const std::size_t queued = proxy->queuedEvents();
        events += queued;
        // The comparison adds 1 for a queue that still holds something. Queues with 0, 2 and 5
        // events give 7 events and a count of 2.
        proxies += queued > 0;
    }
    if (events > 0) {
        Zul::Warning out(traceLevels_->logger);
        out << "stopping with " << events << (events == 1 ? " event" : " events") << " not delivered, queued for "
            << proxies << (proxies == 1 ? " subscriber or link" : " subscribers or links") << " that took nothing more";
    }
    for (const DeliveryQueuePtr& proxy : all) {
        // The entries stay in proxies_ and retired_, so releaseProxy may close the same link again
        // when its last subscriber goes; close() has to bear a second call.
        if (auto* link = dynamic_cast<LinkProxy*>(proxy.get())) link->close();
    }
}

void SubscriberFactory::warnBatchDatagram(const Zul::ObjectPrx& subscriber, bool batch) const {
    // Only the datagram form keeps datagram delivery; a batch-datagram
    // proxy is reached over TCP, which a subscriber with only UDP
    // endpoints never answers.
    const std::string text = subscriber->zul_toString();
    const auto at = text.find(" @ ");
    const std::string endpoints = at == std::string::npos ? std::string() : text.substr(at);
    const bool stream = endpoints.find("tcp://") != std::string::npos || endpoints.find("ssl://") != std::string::npos;
    Zul::Warning out(traceLevels_->logger);
    out << "subscriber " << Zul::identityToString(subscriber->zul_getIdentity())
        << ": a batch-datagram proxy is delivered to in its " << (batch ? "batch oneway" : "oneway")
        << " form, over TCP; subscribe its datagram form for datagrams";
    if (!stream) out << ". It has no TCP endpoint, so it will receive nothing";
}

template <typename Make>
DeliveryQueuePtr SubscriberFactory::acquireProxy(const Zul::ObjectPrx& target, Make make) {
    ZulUtil::Mutex::Lock sync(mutex_);
    auto p = proxies_.find(target);
    if (p == proxies_.end()) {
        // make() runs before the entry is inserted, so if it throws here the map is unchanged. It
        // also runs under mutex_, so it must not call back into the factory.
        p = proxies_.emplace(target, SharedProxy{make(), 0}).first;
    } else if (p->second.proxy->failed()) {
        // Its subscribers are failed but not yet reaped: they keep the
        // failed proxy, and a new subscription starts afresh.
        retired_.push_back(std::move(p->second));
        p->second = SharedProxy{make(), 0};
    }
    // Two subscriptions to one target bring the count from 0 to 2. If the proxy then fails, its
    // entry moves to retired_ still counting 2, and the third subscription leaves the replacement
    // at 1.
    ++p->second.count;
    return p->second.proxy;
}

DeliveryQueuePtr SubscriberFactory::acquireOnewayQueue(const Zul::ObjectPrx& oneway) {
    const std::string key = Zul::OnewayTarget::keyOf(oneway);
    ZulUtil::Mutex::Lock sync(mutex_);
    OnewayDeliveryQueuePtr queue = onewayQueues_.find(key);
    if (queue && queue->failed()) {
        // Its subscribers are failed but not yet reaped: they keep the
        // failed queue, and a new subscription starts afresh.
        onewayQueues_.erase(queue.get());
        queue = nullptr;
    }
    if (!queue) {
        queue = new OnewayDeliveryQueue(oneway, queueSettings_, memory_);
        // The table gets a plain pointer; the local handle keeps the new queue alive until the
        // caller has its own.
        onewayQueues_.insert(queue.get());
    }
    ++queue->users;
    return queue;
}

template <typename Make>
SubscriberPtr SubscriberFactory::makeSubscriber(const DeliveryQueuePtr& proxy, Make make) {
    try {
        return make();
    } catch (...) {
        // A constructor that throws leaves an object whose destructor never runs, so nobody else
        // would give back the count taken for it.
        releaseProxy(proxy);
        throw;
    }
}

SubscriberPtr SubscriberFactory::createSubscriber(const QoS& qos, const Zul::ObjectPrx& subscriber) {
    if (subscriber->zul_isBatchDatagram()) {
        auto p = qos.find(kReliabilityKey);
        warnBatchDatagram(subscriber, p != qos.end() && p->second == kReliabilityBatch);
    }

    Zul::ObjectPrx newObj;
    std::string reliability = kReliabilityOneway;
    if (auto p = qos.find(kReliabilityKey); p != qos.end()) reliability = p->second;

    bool batch = reliability == kReliabilityBatch;
    if (batch) {
        newObj = subscriber->zul_isDatagram() ? subscriber->zul_batchDatagram() : subscriber->zul_batchOneway();
    } else {
        // The comparison is exact: "Batch" is not "batch", so it ends up here and is delivered
        // oneway. The trace is the only sign of it, as the subscriber gets no error.
        if (reliability != kReliabilityOneway && traceLevels_->subscriberLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
            out << escapeText(reliability) << " mode not understood.";
        }
        newObj = subscriber->zul_isDatagram() ? subscriber : subscriber->zul_oneway();
    }

    // Batch subscribers, and targets that OnewayTarget refuses, are keyed by the whole proxy in
    // proxies_; the rest share a queue by their oneway key. The lambda may capture by reference
    // because acquireProxy calls it before returning.
    const DeliveryQueuePtr proxy =
        !batch && Zul::OnewayTarget::fits(newObj) ? acquireOnewayQueue(newObj) : acquireProxy(newObj, [&] {
            return DeliveryQueuePtr(new ObjectDeliveryQueue(newObj, queueSettings_, memory_, traceLevels_));
        });
    const SubscriberFactoryPtr self(this);
    return makeSubscriber(proxy, [&]() -> SubscriberPtr {
        if (batch) return new BatchObjectSubscriber(self, traceLevels_, flusher_, proxy);
        return new ObjectSubscriber(self, traceLevels_, proxy);
    });
}

SubscriberPtr SubscriberFactory::createSubscriberOf(const DeliveryQueuePtr& queue) {
    // If the target already has a working queue, the subscriber shares that one and `queue` goes
    // unused; a failed one is replaced by `queue`.
    const DeliveryQueuePtr proxy = acquireProxy(queue->target(), [&] { return queue; });
    const SubscriberFactoryPtr self(this);
    return makeSubscriber(proxy, [&]() -> SubscriberPtr { return new ObjectSubscriber(self, traceLevels_, proxy); });
}

SubscriberPtr SubscriberFactory::createLinkSubscriber(const CorvaneInternal::TopicLinkPrx& link, std::int32_t cost) {
    auto newObj = CorvaneInternal::TopicLinkPrx::uncheckedCast(link->zul_batchOneway());
    // Stays null when acquireProxy finds a working proxy for this link, so the last step adds a
    // proxy to the monitor only in the call that made it.
    LinkProxyPtr made;  // handed to the monitor after the mutex
    const DeliveryQueuePtr shared = acquireProxy(Zul::ObjectPrx(newObj), [&] {
        made = new LinkProxy(newObj, settings_, memory_, traceLevels_, monitor_);
        return DeliveryQueuePtr(made);
    });
    const LinkProxyPtr proxy = LinkProxyPtr::dynamicCast(shared);
    ZUL_ASSERT(proxy);
    SubscriberPtr subscriber = makeSubscriber(shared, [&]() -> SubscriberPtr {
        return new LinkSubscriber(SubscriberFactoryPtr(this), traceLevels_, proxy, cost);
    });
    if (made) monitor_->add(made);
    return subscriber;
}

void SubscriberFactory::releaseProxy(const DeliveryQueuePtr& proxy) {
    // The erased entry's delivery proxy handle is dropped after the mutex;
    // the releasing subscriber still holds its own, so the proxy ends when
    // that subscriber finishes its destruction.
    if (auto* oneway = dynamic_cast<OnewayDeliveryQueue*>(proxy.get())) {
        ZulUtil::Mutex::Lock sync(mutex_);
        ZUL_ASSERT(oneway->users > 0);
        // A failed queue may already have been taken out by acquireOnewayQueue, and a newer one
        // may stand under the same key. Hence the erase goes by the queue itself, not by its key.
        if (--oneway->users == 0) onewayQueues_.erase(oneway);
        return;
    }
    // Declared outside the locked block so that the handle outlives the mutex. It stays null while
    // other users remain, and the cast at the end then finds no link to close.
    DeliveryQueuePtr dropped;
    {
        ZulUtil::Mutex::Lock sync(mutex_);
        auto p = proxies_.find(proxy->target());
        // Finding the target is not enough, since the entry may belong to a replacement. If A
        // failed with 2 users and B took its place, a release of A finds B here and must lower A's
        // count in retired_ instead.
        if (p != proxies_.end() && p->second.proxy == proxy) {
            ZUL_ASSERT(p->second.count > 0);
            if (--p->second.count == 0) {
                dropped = p->second.proxy;
                proxies_.erase(p);
            }
        } else {
            // A failed proxy that a newer one replaced.
            auto r = std::find_if(retired_.begin(), retired_.end(),
                                  [&](const SharedProxy& shared) { return shared.proxy == proxy; });
            ZUL_ASSERT(r != retired_.end());
            ZUL_ASSERT(r->count > 0);
            if (--r->count == 0) {
                dropped = r->proxy;
                retired_.erase(r);
            }
        }
    }
    // A link's proxy is closed by its owner, here: the link monitor and a
    // held queue let go of it.
    if (auto* link = dynamic_cast<LinkProxy*>(dropped.get())) link->close();
}

std::int32_t SubscriberFactory::useCount(const Zul::ObjectPrx& target) const {
    if (Zul::OnewayTarget::fits(target)) {
        const std::string key = Zul::OnewayTarget::keyOf(target);
        ZulUtil::Mutex::Lock sync(mutex_);
        // The plain pointer is good only while mutex_ is held: once it is released, the last user
        // may go and the queue with it.
        const OnewayDeliveryQueue* queue = onewayQueues_.find(key);
        return queue ? queue->users : 0;
    }
    ZulUtil::Mutex::Lock sync(mutex_);
    auto p = proxies_.find(target);
    return p == proxies_.end() ? 0 : p->second.count;
}

}  // namespace Corvane
