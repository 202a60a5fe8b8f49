#pragma once

#include <Zul/Config.h>
#include <Zul/OperationMode.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Corvane {

// One invocation in flight: what a topic received and passes on to each of
// its subscribers. Built once by the publisher or link endpoint and then
// shared, read-only, by every subscriber and every delivery queue of the
// topic; nobody writes to it after it is handed on, so any thread may read
// it. It ends when the last EventPtr goes.
class Event : public ZulUtil::Shared {
public:
    Event(bool forwarded_, std::int32_t cost_, std::string op_, Zul::OperationMode mode_,
          Zul::ByteSeq data_, Zul::Context context_);

    // True when the event arrived over a link; such an event is never
    // forwarded over another link.
    const bool forwarded;
    // Compared with a link's cost before the event is forwarded.
    const std::int32_t cost;
    const std::string op;
    const Zul::OperationMode mode;
    // The encoded in-parameters, never decoded by the service.
    const Zul::ByteSeq data;
    // The whole request context, the "cost" entry included.
    const Zul::Context context;

    // The operation, mode 2 (idempotent) and context as a subscriber's
    // request encodes them: made once, sent to every subscriber.
    std::span<const Zul::Byte> deliveryHead() const noexcept {
        return headSize_ <= sizeof headInline_ ? std::span<const Zul::Byte>(headInline_, headSize_)
                                               : std::span<const Zul::Byte>(headLong_);
    }

private:
    // A short head (the usual case) is kept in the event itself.
    std::size_t headSize_ = 0;
    Zul::Byte headInline_[48];
    Zul::ByteSeq headLong_;
};
using EventPtr = ZulUtil::Handle<Event>;

// The request-context key that carries an event's cost.
inline constexpr std::string_view kCostContextKey = "cost";

// Reads a cost text as a signed decimal number: leading white space is
// skipped, an optional sign is accepted, and reading stops at the first
// character that is not a digit; no digits give 0. A value beyond the
// 32-bit range saturates to its nearest bound (a huge cost stays the most
// expensive, a huge negative one the cheapest), so it never wraps around.
std::int32_t parseCost(std::string_view text) noexcept;

// The cost of a directly published event: parseCost of the context's
// "cost" entry, 0 when there is none.
std::int32_t costFromContext(const Zul::Context& context);

}  // namespace Corvane
