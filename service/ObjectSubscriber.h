#pragma once

#include <ZulUtil/Handle.h>

#include "DeliveryQueue.h"
#include "Subscriber.h"

namespace Corvane {

class SubscriberFactory;
using SubscriberFactoryPtr = ZulUtil::Handle<SubscriberFactory>;

// A subscriber object reached by oneway (or datagram) invocations through a
// shared delivery queue (an OnewayDeliveryQueue for oneway delivery over TCP
// or TLS, an ObjectDeliveryQueue otherwise). Goes to Error on its first
// failed delivery while Active, and at once when its connection closes
// before it wrote events handed to it (the listener of its tally). Made by
// the SubscriberFactory; threads as Subscriber.
class ObjectSubscriber : public Subscriber {
public:
    ObjectSubscriber(const SubscriberFactoryPtr& factory, const TraceLevelsPtr& traceLevels,
                     const DeliveryQueuePtr& proxy);
    ~ObjectSubscriber() override;

    bool persistent() const override { return false; }
    void activate() override {}
    void unsubscribe() override;
    void replace() override;
    // Hands the event to the delivery proxy; a middleware failure (also one
    // the shared proxy kept from earlier) moves an Active subscriber to
    // Error with the trace "<id>: publish failed: <exception>".
    void publish(const EventPtr& event) override;
    Zul::Identity id() const override { return proxy_->identity(); }
    // The reactor of the delivery proxy's connection.
    int reactor() const override { return proxy_->reactor(); }
    // Adds the delivery form: "oneway", "batch", "datagram" or
    // "batch-datagram".
    void describe(SubscriberMetrics& out) const override;
    // The connection lost events handed to it (the tally counted them):
    // the delivery proxy fails with the connection, which counts what it
    // still holds as lost, and an Active subscriber goes to Error with the
    // trace "<id>: delivery failed: <n> events handed over were never
    // written: <exception>".
    void deliveryLost(std::int64_t events, const Zul::LocalException& reason) noexcept override;

protected:
    // Keeps the failure and moves an Active subscriber to Error (the
    // proxy counted the lost events).
    void drop(const Zul::LocalException& ex);
    // The same with the failure's text, and what failed.
    void drop(const char* what, const std::string& failure);

    const SubscriberFactoryPtr factory_;
    const DeliveryQueuePtr proxy_;
};

}  // namespace Corvane
