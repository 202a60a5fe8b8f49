#pragma once

#include <cstdint>

#include "LinkProxy.h"
#include "Subscriber.h"

namespace Corvane {

class SubscriberFactory;
using SubscriberFactoryPtr = ZulUtil::Handle<SubscriberFactory>;

// A link to a downstream topic, reached through its link object's shared
// LinkProxy, with the link's cost. It forwards only events that were
// published on its own topic (never forwarded ones) and whose cost the link
// allows. It goes to Error, from any state, only when the downstream link
// object no longer exists; an outage of the downstream instance leaves it
// as it is: its proxy holds the events (LinkProxy). Threads as Subscriber.
class LinkSubscriber : public Subscriber {
public:
    LinkSubscriber(const SubscriberFactoryPtr& factory, const TraceLevelsPtr& traceLevels, const LinkProxyPtr& proxy,
                   std::int32_t cost);
    ~LinkSubscriber() override;

    bool persistent() const override { return true; }
    void activate() override {}
    void unsubscribe() override;
    void replace() override;
    void publish(const EventPtr& event) override;
    // The downstream link object's identity.
    Zul::Identity id() const override;

    // Also true, and error() too, once the downstream link object is known
    // to be gone: the link is then swept out and reaped by the next
    // publish without waiting for an event it would forward.
    bool inactive() const override;
    bool error() const override;

    // Adds the delivery form "link".
    void describe(SubscriberMetrics& out) const override;
    // What the link reports: its downstream topic's name (the category of
    // its identity), cost, counters and outage state. Any thread.
    void describeLink(LinkMetrics& out) const;
    // Events lost to outages of the downstream instance, counted by the
    // delivery proxy, which every link to the same downstream topic shares.
    std::int64_t outageLosses() const;

private:
    const SubscriberFactoryPtr factory_;
    const LinkProxyPtr proxy_;
    const std::int32_t cost_;
};

}  // namespace Corvane
