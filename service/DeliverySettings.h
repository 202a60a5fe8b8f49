#pragma once

#include <Zul/Properties.h>

#include <cstddef>
#include <string>

namespace Corvane {

// Bounds of delivery and of the service's own remote calls, read once from
// the communicator's properties under the service's name N
// (docs/configuration.md, "Delivery").
struct DeliverySettings {
    // The service's name followed by a dot: the prefix of every key below,
    // for the texts that name one.
    std::string prefix = "Corvane.";
    // Events a delivery proxy may hold while its target's connection cannot
    // take them ("N.Delivery.QueueMax").
    std::size_t queueMaxEvents = 100000;
    // The memory the queued events of one delivery proxy may take, in bytes
    // ("N.Delivery.QueueSizeMax", in KiB): what each event takes with its
    // allocation and the queue's own entry, not only its bytes.
    std::size_t queueMaxBytes = 32 * 1024 * 1024;
    // The memory all delivery queues and link holds of the service may take
    // together ("N.Delivery.MemoryMax", in KiB); see MemoryBudget.
    std::size_t memoryMaxBytes = 256 * 1024 * 1024;
    // Invocation timeout of every twoway call the service makes: the calls
    // of link and unlink to the downstream topic and the checks of a link's
    // downstream object ("N.Link.Timeout", milliseconds).
    int linkTimeoutMs = 5000;
    // How often a link in an outage asks its downstream object whether it
    // answers again ("N.Link.RetryInterval", milliseconds).
    int linkRetryIntervalMs = 1000;
    // The most memory one topic's retained events may take, whatever its
    // setting says ("N.Retention.SizeMax", in KiB).
    std::size_t retentionSizeMax = 64 * 1024 * 1024;

    // The settings of the service named `serviceName`.
    static DeliverySettings fromProperties(const Zul::PropertiesPtr& properties, const std::string& serviceName);
};

}  // namespace Corvane
