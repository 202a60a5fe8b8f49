#pragma once

#include <Zul/Properties.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <cstddef>
#include <string>
#include <utility>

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
    // The least time between two checks of a link's downstream object, and
    // so between two connection attempts of a link in an outage
    // ("N.Link.RetryInterval", milliseconds).
    int linkRetryIntervalMs = 250;
    // What a link holds while its downstream instance does not answer (and
    // while its connection takes nothing): events, memory of events (as
    // QueueSizeMax counts it), and the age after which a held event is lost
    // ("N.Link.HoldMax", "N.Link.HoldSizeMax" in KiB, "N.Link.HoldTime" in
    // milliseconds).
    std::size_t linkHoldMaxEvents = 100000;
    std::size_t linkHoldMaxBytes = 64 * 1024 * 1024;
    int linkHoldTimeMs = 60000;
    // The most that a connection's outgoing buffer holds, as the runtime
    // reads it ("Zul.Connection.BufferMax" in KiB, never below twice
    // "Zul.MessageSizeMax"): a link keeps at most about this much of the
    // forwards it handed to its connection, which may yet report them
    // unwritten.
    std::size_t linkUnwrittenMaxBytes = 8 * 1024 * 1024;
    // The most memory one topic's retained events may take, whatever its
    // setting says ("N.Retention.SizeMax", in KiB).
    std::size_t retentionSizeMax = 64 * 1024 * 1024;
    // The deliveries (events times subscribers) that one read of a
    // publisher's connection must make to the subscribers whose connections
    // another I/O thread writes before they are handed to that thread
    // ("N.Delivery.HandOver"; 0: the reading thread makes them all). See
    // TopicSubscribers.
    std::size_t handOverMin = 32;
    // What one read of a publisher's connection may give a topic's
    // subscribers in all (the read's bytes times its subscribers) before
    // the next read is made smaller ("N.Delivery.FanOutRead", in KiB; 0:
    // reads stay whole). See TopicSubscribers.
    std::size_t fanOutReadBytes = 8 * 1024 * 1024;

    // The settings of the service named `serviceName`.
    static DeliverySettings fromProperties(const Zul::PropertiesPtr& properties, const std::string& serviceName);

    // The same settings with the link's hold as the queue bounds: a link's
    // queue is its hold.
    DeliverySettings forLink() const;
    // The names of the hold's properties, for messages.
    std::string linkHoldKeys() const;
};

// Settings shared by the delivery queues of one factory, through a counted
// handle: eight bytes in each queue (a service holds one per subscriber),
// and the settings live as long as a queue that a connection still calls
// back, after its factory if need be.
struct SharedDeliverySettings : ZulUtil::Shared {
    explicit SharedDeliverySettings(DeliverySettings settings) : value(std::move(settings)) {}
    const DeliverySettings value;
};
using SharedDeliverySettingsPtr = ZulUtil::Handle<const SharedDeliverySettings>;

}  // namespace Corvane
