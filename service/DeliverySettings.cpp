/*
 * Turns the communicator's properties into one DeliverySettings value, checking as it reads: the
 * first service key out of range throws InitializationException, so no partly filled settings get
 * out. Sizes are configured in KiB and kept in bytes. Links then derive their own copy, in which
 * the hold bounds take the place of the queue bounds.
 */
#include "DeliverySettings.h"

#include <Zul/LocalException.h>

#include <algorithm>
#include <string>

namespace Corvane {

namespace {

// Refuses 0 as well as negatives, so callers may cast the result to std::size_t without a wrap to
// a huge bound.
int positive(const Zul::PropertiesPtr& properties, const std::string& key, int def) {
    const int value = properties->getIntProperty(key, def);
    if (value < 1) {
        throw Zul::InitializationException(__FILE__, __LINE__,
                                           key + " = " + std::to_string(value) +
                                               " is not a positive number; remove it to use the default " +
                                               std::to_string(def));
    }
    return value;
}

// Like positive(), but lets 0 through, which turns the feature off.
int notNegative(const Zul::PropertiesPtr& properties, const std::string& key, int def) {
    const int value = properties->getIntProperty(key, def);
    if (value < 0) {
        throw Zul::InitializationException(__FILE__, __LINE__,
                                           key + " = " + std::to_string(value) +
                                               " is negative; set 0 to turn it off, or remove it to use the default " +
                                               std::to_string(def));
    }
    return value;
}

}  // namespace

DeliverySettings DeliverySettings::fromProperties(const Zul::PropertiesPtr& properties,
                                                  const std::string& serviceName) {
    DeliverySettings s;
    // Set before the first read, since the service's keys are built from it.
    s.prefix = serviceName + ".";
    s.queueMaxEvents = static_cast<std::size_t>(positive(properties, s.prefix + "Delivery.QueueMax", 100000));
    // The cast comes before the multiplication, so the product is computed in std::size_t: 4194304
    // KiB would overflow an int.
    s.queueMaxBytes = static_cast<std::size_t>(positive(properties, s.prefix + "Delivery.QueueSizeMax", 32768)) * 1024;
    s.memoryMaxBytes = static_cast<std::size_t>(positive(properties, s.prefix + "Delivery.MemoryMax", 262144)) * 1024;
    s.linkTimeoutMs = positive(properties, s.prefix + "Link.Timeout", 5000);
    s.linkRetryIntervalMs = positive(properties, s.prefix + "Link.RetryInterval", 250);
    s.linkHoldMaxEvents = static_cast<std::size_t>(positive(properties, s.prefix + "Link.HoldMax", 100000));
    s.linkHoldMaxBytes = static_cast<std::size_t>(positive(properties, s.prefix + "Link.HoldSizeMax", 65536)) * 1024;
    s.linkHoldTimeMs = positive(properties, s.prefix + "Link.HoldTime", 60000);
    // The runtime has refused values out of range already.
    const auto kib = [&](const char* key, int def) {
        // These keys belong to the runtime and take no service prefix. The floor of 1 keeps a
        // negative from wrapping in the cast.
        return static_cast<std::size_t>(std::max(1, properties->getIntProperty(key, def))) * 1024;
    };
    // With the defaults this is max(8192, 2 * 1024) KiB, 8 MiB; a MessageSizeMax of 10240 raises
    // it to 20 MiB.
    s.linkUnwrittenMaxBytes = std::max(kib("Zul.Connection.BufferMax", 8192), 2 * kib("Zul.MessageSizeMax", 1024));
    s.retentionSizeMax = static_cast<std::size_t>(positive(properties, s.prefix + "Retention.SizeMax", 65536)) * 1024;
    s.handOverMin = static_cast<std::size_t>(
        notNegative(properties, s.prefix + "Delivery.HandOver", static_cast<int>(DeliverySettings{}.handOverMin)));
    // The member's default is in bytes, so it is divided to KiB for the lookup (8 MiB gives 8192)
    // and multiplied back after.
    s.fanOutReadBytes =
        static_cast<std::size_t>(notNegative(properties, s.prefix + "Delivery.FanOutRead",
                                             static_cast<int>(DeliverySettings{}.fanOutReadBytes / 1024))) *
        1024;
    return s;
}

// The hold time has no queue counterpart and is only copied along.
DeliverySettings DeliverySettings::forLink() const {
    DeliverySettings s = *this;
    s.queueMaxEvents = linkHoldMaxEvents;
    s.queueMaxBytes = linkHoldMaxBytes;
    return s;
}

std::string DeliverySettings::linkHoldKeys() const {
    return prefix + "Link.HoldMax, " + prefix + "Link.HoldSizeMax, " + prefix + "Link.HoldTime";
}

}  // namespace Corvane
