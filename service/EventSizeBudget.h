#pragma once

#include <Zul/Config.h>
#include <Zul/Properties.h>
#include <Zul/Proxy.h>

#include <cstddef>
#include <string>

#include "Event.h"

namespace Corvane {

// How large an event may be, so that every request the service makes of
// it fits in Zul.MessageSizeMax too. The service sends an event on with
// the identity and facet of each subscriber (or of a linked topic's link
// object, wrapped in a forward), which are not the ones it arrived with:
// an event is accepted only when it leaves room for that addressing, and
// only objects whose addressing fits in that room are subscribed or
// linked. So an event that the service accepted never fails a subscriber
// for its size.
//
// The size of an event is its request without identity and facet: the
// operation name, mode, context and encapsulated parameters, as encoded.
// Immutable; any thread.
class EventSizeBudget {
public:
    // Room for the encoded identity and facet of a subscriber or link
    // object: 1 KiB, or an eighth of the message limit when that is less.
    static constexpr std::size_t kAddressRoom = 1024;
    // The frame header, the request id or batch count, and what a forward
    // adds around an event (its operation name, mode, empty context, outer
    // encapsulation and the size of the parameter bytes).
    static constexpr std::size_t kFrameRoom = 64;

    // Reads Zul.MessageSizeMax (KiB) as the runtime does.
    explicit EventSizeBudget(const Zul::PropertiesPtr& properties);

    std::size_t addressRoom() const noexcept { return addressRoom_; }
    // The largest event accepted.
    std::size_t eventLimit() const noexcept { return eventLimit_; }

    static std::size_t addressSize(const Zul::ObjectPrx& proxy);

    // Raises Zul::MemoryLimitException, naming the sizes, for an event
    // whose operation, mode, context and in-parameters, as a request
    // encodes them, take more than eventLimit().
    void checkEvent(const Event& event) const;
    // Raises Zul::UnknownLocalException, naming the sizes, for an object
    // whose identity and facet take more than addressRoom(). `what` names
    // it in the message ("subscriber", "linked topic").
    void checkAddress(const Zul::ObjectPrx& proxy, const std::string& what) const;

private:
    std::size_t messageSizeMax_;  // Zul.MessageSizeMax in bytes, named in refusals
    std::size_t addressRoom_;
    std::size_t eventLimit_;
};

}  // namespace Corvane
