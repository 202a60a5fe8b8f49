#pragma once

#include <Zul/Config.h>
#include <Zul/OperationMode.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Corvane {

class Event;
using EventPtr = ZulUtil::Handle<Event>;

// One invocation in flight: what a topic received and passes on to each of
// its subscribers. Built once by the publisher or link endpoint and then
// shared, read-only, by every subscriber and every delivery queue of the
// topic; nobody writes to it after it is handed on, so any thread may read
// it. It ends when the last EventPtr goes.
//
// An event is one block of memory: its fields, then the encoded head of its
// delivery requests and its in-parameters. Blocks of the usual sizes are
// kept, a few per thread, for the next events, so that the steady flow of
// events allocates nothing.
class Event : public ZulUtil::Shared {
public:
    // Copies `data` into the event.
    static EventPtr create(bool forwarded, std::int32_t cost, std::string op, Zul::OperationMode mode,
                           std::span<const Zul::Byte> data, Zul::Context context);

    // True when the event arrived over a link; such an event is never
    // forwarded over another link.
    const bool forwarded;
    // Compared with a link's cost before the event is forwarded.
    const std::int32_t cost;
    const std::string op;
    const Zul::OperationMode mode;
    // The whole request context, the "cost" entry included.
    const Zul::Context context;
    // When the event was made, on eventClockMs()'s clock: how long it
    // waited, for a link that holds it through an outage.
    const std::int64_t madeMs;

    // The encoded in-parameters, never decoded by the service.
    std::span<const Zul::Byte> data() const noexcept { return {bytes() + headSize_, dataSize_}; }
    // The operation, mode 2 (idempotent) and context as a subscriber's
    // request encodes them: made once, sent to every subscriber.
    std::span<const Zul::Byte> deliveryHead() const noexcept { return {bytes(), headSize_}; }

    // The memory the event takes: its block (as allocated, with its size
    // class's rounding), the heap parts of its operation name and the
    // nodes and texts of its context. What a queue that keeps the event
    // alive is charged for it.
    std::size_t memory() const noexcept { return memory_; }

    // `event` itself, or a copy of it in a block of its exact size when its
    // size class wastes more than a fifth of the block: for events kept
    // for long (retained ones), which the spare blocks do nothing for.
    static EventPtr keepable(const EventPtr& event);

    // The block goes back to this thread's spare blocks, or to the heap.
    static void operator delete(void* p) noexcept;

private:
    Event(bool forwarded_, std::int32_t cost_, std::string op_, Zul::OperationMode mode_, Zul::Context context_,
          std::size_t headSize, std::span<const Zul::Byte> data);
    // A block with `extra.bytes` bytes after the event's fields.
    struct Extra {
        std::size_t bytes;
        bool exact = false;  // a heap block of exactly the size, never a class's
    };
    static EventPtr make(bool forwarded, std::int32_t cost, std::string op, Zul::OperationMode mode,
                         std::span<const Zul::Byte> data, Zul::Context context, bool exact);
    static void* operator new(std::size_t size, Extra extra);
    static void operator delete(void* p, Extra extra) noexcept;

    const Zul::Byte* bytes() const noexcept { return reinterpret_cast<const Zul::Byte*>(this + 1); }
    Zul::Byte* bytes() noexcept { return reinterpret_cast<Zul::Byte*>(this + 1); }

    const std::size_t headSize_;
    const std::size_t dataSize_;
    std::size_t memory_ = 0;  // set once by create()
};

// A monotonic clock in milliseconds, read cheaply (a few milliseconds of
// resolution) since every event reads it once.
std::int64_t eventClockMs() noexcept;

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
