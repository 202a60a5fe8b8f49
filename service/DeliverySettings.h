#pragma once

#include <Zul/Properties.h>

#include <cstddef>

namespace Corvane {

// Bounds of delivery and of the service's own remote calls, read once from
// the communicator's properties (docs/configuration.md, "Delivery").
struct DeliverySettings {
    // Events a delivery proxy may hold while its target's connection cannot
    // take them ("Corvane.Delivery.QueueMax").
    std::size_t queueMaxEvents = 100000;
    // The same bound in bytes of queued events
    // ("Corvane.Delivery.QueueSizeMax", in KiB).
    std::size_t queueMaxBytes = 32 * 1024 * 1024;
    // Invocation timeout of every twoway call the service makes: the calls
    // of link and unlink to the downstream topic and the checks of a link's
    // downstream object ("Corvane.Link.Timeout", milliseconds).
    int linkTimeoutMs = 5000;
    // How often a link in an outage asks its downstream object whether it
    // answers again ("Corvane.Link.RetryInterval", milliseconds).
    int linkRetryIntervalMs = 1000;

    static DeliverySettings fromProperties(const Zul::PropertiesPtr& properties);
};

}  // namespace Corvane
