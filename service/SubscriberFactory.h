#pragma once

#include <Corvane/Corvane.h>
#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/Communicator.h>
#include <Zul/Proxy.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeliveryQueue.h"
#include "DeliverySettings.h"
#include "Flusher.h"
#include "LinkMonitor.h"
#include "MemoryBudget.h"
#include "OnewayDeliveryQueue.h"
#include "OnewayQueueTable.h"
#include "Subscriber.h"
#include "TraceLevels.h"

namespace Corvane {

// The QoS key that chooses the delivery, and its two understood values.
inline constexpr const char* kReliabilityKey = "reliability";
inline constexpr const char* kReliabilityOneway = "oneway";
inline constexpr const char* kReliabilityBatch = "batch";

// The only maker of subscribers. It chooses the delivery form of the target
// proxy and the subscriber kind, and shares one delivery proxy among all
// subscribers whose delivery-form proxies compare equal (for oneway
// subscribers over TCP or TLS: whose Zul::OnewayTarget keys do), counting
// their users and dropping a delivery proxy when its last user has gone. A new
// subscription never gets a failed proxy: one that failed is set aside for
// its users (failed subscribers not yet reaped) and replaced.
// Made by the topic manager and held by it and by every subscriber.
//
// Threads: any. mutex_ is innermost: it is taken under a topic's lock by
// the create operations, and under the subscriber set's or the flusher's
// mutex when a subscriber's last handle goes there; no other lock is taken
// while it is held.
class SubscriberFactory : public ZulUtil::Shared {
public:
    // Reads the delivery settings of the service named `serviceName`,
    // makes its memory budget and starts the link monitor's thread.
    SubscriberFactory(const Zul::CommunicatorPtr& communicator, const TraceLevelsPtr& traceLevels,
                      const FlusherPtr& flusher, const std::string& serviceName);
    ~SubscriberFactory() override;

    // Ends the link monitor's thread. REQUIRES: called once, by the owner.
    void stop();

    const DeliverySettings& settings() const noexcept { return settings_; }
    // The bound over all undelivered events of the service: the delivery
    // queues charge it, and so may every other holder of events.
    const MemoryBudgetPtr& memory() const noexcept { return memory_; }

    // A new ObjectSubscriber or BatchObjectSubscriber from the QoS key
    // "reliability" ("oneway" when absent, "batch"; any other value traces
    // "<value> mode not understood." and falls back to oneway). A datagram
    // proxy keeps its datagram form.
    SubscriberPtr createSubscriber(const QoS& qos, const Zul::ObjectPrx& subscriber);
    // A new ObjectSubscriber that delivers through `queue`, counted as a
    // user of the delivery queue of queue->target() (the first one made for
    // a target is `queue` itself). For benchmarks and tests that replace the
    // delivery with their own.
    SubscriberPtr createSubscriberOf(const DeliveryQueuePtr& queue);
    // A new LinkSubscriber for the link object, keyed by its batched
    // oneway form (forwards leave as oneway requests), with `cost`
    // unchanged.
    SubscriberPtr createLinkSubscriber(const CorvaneInternal::TopicLinkPrx& link, std::int32_t cost);

    // One subscriber less uses `proxy`. REQUIRES: called by the destructor
    // of a subscriber that a create operation made (which counted it as a
    // user of `proxy`).
    void releaseProxy(const DeliveryQueuePtr& proxy) ZULUTIL_EXCLUDES(mutex_);

    // How many subscribers use the delivery proxy of `target` (a proxy in
    // its delivery form); 0 when there is none. For diagnostics and tests.
    std::int32_t useCount(const Zul::ObjectPrx& target) const;

private:
    // Warns that a batch-datagram subscriber proxy is reached over TCP.
    void warnBatchDatagram(const Zul::ObjectPrx& subscriber, bool batch) const;
    // The delivery proxy of `target`, made by `make` when there is none,
    // counted as used by one more subscriber: the subscriber that the
    // caller makes next, which releases it in its destructor. Counted
    // under mutex_, so that no release of another subscriber drops the
    // proxy in between; the subscriber is made after the mutex.
    template <typename Make>
    DeliveryQueuePtr acquireProxy(const Zul::ObjectPrx& target, Make make) ZULUTIL_EXCLUDES(mutex_);
    // The same for a oneway subscriber over TCP or TLS, whose delivery
    // proxy is an OnewayDeliveryQueue of `oneway`.
    DeliveryQueuePtr acquireOnewayQueue(const Zul::ObjectPrx& oneway) ZULUTIL_EXCLUDES(mutex_);
    // Makes a subscriber of `proxy` (acquired for it) with `make`; releases
    // the proxy again when that fails.
    template <typename Make>
    SubscriberPtr makeSubscriber(const DeliveryQueuePtr& proxy, Make make);

    struct SharedProxy {
        DeliveryQueuePtr proxy;
        std::int32_t count = 0;
    };

    const TraceLevelsPtr traceLevels_;
    const FlusherPtr flusher_;
    const DeliverySettings settings_;
    // The same, shared by the subscribers' delivery proxies.
    const SharedDeliverySettingsPtr queueSettings_;
    const MemoryBudgetPtr memory_;
    const LinkMonitorPtr monitor_;
    bool stopped_ = false;
    mutable ZulUtil::Mutex mutex_;
    std::map<Zul::ObjectPrx, SharedProxy> proxies_ ZULUTIL_GUARDED_BY(mutex_);
    // Failed proxies replaced in proxies_, until their last user goes.
    std::vector<SharedProxy> retired_ ZULUTIL_GUARDED_BY(mutex_);

    // The oneway queues by their keys, each counting its users itself; an
    // entry goes when the last user releases its queue, or when a new
    // subscription finds it failed (its users keep it until they go). The
    // table holds no handle: every queue in it has a user, which holds one.
    OnewayQueueTable onewayQueues_ ZULUTIL_GUARDED_BY(mutex_);
};
using SubscriberFactoryPtr = ZulUtil::Handle<SubscriberFactory>;

}  // namespace Corvane
