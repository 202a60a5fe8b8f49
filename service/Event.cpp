#include "Event.h"

#include <Zul/Proxy.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

namespace Corvane {

namespace {

// Spare event blocks, per thread and size class, and a shared depot for
// the blocks that one thread frees and another allocates (an event is
// often freed by the thread that delivered it last, not by the one that
// made it). A block starts with a prefix that tells its class (kNoClass:
// from the heap, of its own size).
constexpr std::size_t kClassSizes[] = {256, 512, 1024, 2048};
constexpr std::size_t kClasses = std::size(kClassSizes);
constexpr unsigned char kNoClass = 0xff;
constexpr std::size_t kPrefix = alignof(std::max_align_t);
// Enough for the events of a read in flight, little when idle: at most
// 32 blocks of a class per thread and 128 in the depot.
constexpr std::size_t kKeepPerClass = 32;
constexpr std::size_t kDepotPerClass = 128;
// Blocks move between a thread and the depot this many at a time.
constexpr std::size_t kMove = 16;

struct SpareBlocks {
    void* blocks[kClasses][kKeepPerClass];
    std::size_t count[kClasses] = {};
    ~SpareBlocks();
};
// This thread's spare blocks, reached through one initial-exec pointer (a
// few instructions, where a thread_local of this library takes a call for
// every use): null until the thread's first event block and again once
// the thread ends (tSpareGone), when blocks go to the heap. Two words of
// the static TLS block, which is all a library loaded by the host may take.
[[gnu::tls_model("initial-exec")]] thread_local SpareBlocks* tSpare = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool tSpareGone = false;

SpareBlocks::~SpareBlocks() {
    for (std::size_t c = 0; c < kClasses; ++c) {
        for (std::size_t i = 0; i < count[c]; ++i) ::operator delete(blocks[c][i]);
    }
}

// Owns a thread's spare blocks and ends them with the thread.
struct SpareOwner {
    SpareBlocks blocks;
    ~SpareOwner() {
        tSpare = nullptr;
        tSpareGone = true;
    }
};

SpareBlocks* spareBlocks() noexcept {
    if (tSpare) [[likely]]
        return tSpare;
    if (tSpareGone) return nullptr;
    static thread_local SpareOwner owner;
    tSpare = &owner.blocks;
    return tSpare;
}

struct Depot {
    std::mutex mutex;
    void* blocks[kClasses][kDepotPerClass];
    std::size_t count[kClasses] = {};
};
// Never destroyed: threads may free blocks while the process ends.
Depot& depot() {
    static Depot* d = new Depot;
    return *d;
}

// Moves up to kMove blocks from the depot to `spare`.
void refill(SpareBlocks& spare, std::size_t c) {
    Depot& d = depot();
    std::lock_guard lock(d.mutex);
    while (d.count[c] > 0 && spare.count[c] < kMove) spare.blocks[c][spare.count[c]++] = d.blocks[c][--d.count[c]];
}

// Moves kMove blocks from a full `spare` to the depot, or to the heap when
// the depot is full.
void spill(SpareBlocks& spare, std::size_t c) {
    Depot& d = depot();
    std::size_t n = 0;
    {
        std::lock_guard lock(d.mutex);
        while (n < kMove && d.count[c] < kDepotPerClass) {
            d.blocks[c][d.count[c]++] = spare.blocks[c][--spare.count[c]];
            ++n;
        }
    }
    for (; n < kMove; ++n) ::operator delete(spare.blocks[c][--spare.count[c]]);
}

// What the heap takes for an allocation of `bytes`: the allocator's header
// and its 16-byte granules.
constexpr std::size_t heapBytes(std::size_t bytes) noexcept {
    return std::max<std::size_t>(32, (bytes + sizeof(std::size_t) + 15) / 16 * 16);
}

// The heap part of a string: none while it fits in the string itself.
std::size_t stringHeapBytes(const std::string& text) noexcept {
    return text.capacity() > std::string().capacity() ? heapBytes(text.capacity() + 1) : 0;
}

// The block an event of `size` bytes (prefix included) is given.
std::size_t blockBytes(std::size_t size) noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
        if (size <= kClassSizes[c]) return kClassSizes[c];
    }
    return heapBytes(size);
}

// A node of the context's tree: its links and colour, then the pair.
constexpr std::size_t kContextNodeBytes = heapBytes(4 * sizeof(void*) + sizeof(std::pair<std::string, std::string>));

}  // namespace

void* Event::operator new(std::size_t size, Extra extra) {
    const std::size_t total = kPrefix + size + extra.bytes;
    unsigned char sizeClass = kNoClass;
    for (std::size_t c = 0; c < kClasses && !extra.exact; ++c) {
        if (total <= kClassSizes[c]) {
            sizeClass = static_cast<unsigned char>(c);
            break;
        }
    }
    void* block = nullptr;
    if (sizeClass != kNoClass) {
        SpareBlocks* spare = spareBlocks();
        if (spare && spare->count[sizeClass] == 0) refill(*spare, sizeClass);
        if (spare && spare->count[sizeClass] > 0) {
            block = spare->blocks[sizeClass][--spare->count[sizeClass]];
        } else {
            block = ::operator new(kClassSizes[sizeClass]);
        }
    } else {
        block = ::operator new(total);
    }
    *static_cast<unsigned char*>(block) = sizeClass;
    return static_cast<unsigned char*>(block) + kPrefix;
}

void Event::operator delete(void* p) noexcept {
    if (!p) return;
    void* block = static_cast<unsigned char*>(p) - kPrefix;
    const unsigned char sizeClass = *static_cast<unsigned char*>(block);
    if (sizeClass != kNoClass) {
        if (SpareBlocks* spare = spareBlocks()) {
            if (spare->count[sizeClass] == kKeepPerClass) spill(*spare, sizeClass);
            spare->blocks[sizeClass][spare->count[sizeClass]++] = block;
            return;
        }
    }
    ::operator delete(block);
}

void Event::operator delete(void* p, Extra) noexcept { operator delete(p); }

Event::Event(bool forwarded_, std::int32_t cost_, std::string op_, Zul::OperationMode mode_, Zul::Context context_,
             std::size_t headSize, std::span<const Zul::Byte> data)
    : forwarded(forwarded_),
      cost(cost_),
      op(std::move(op_)),
      mode(mode_),
      context(std::move(context_)),
      madeMs(eventClockMs()),
      headSize_(headSize),
      dataSize_(data.size()) {
    Zul::writeRequestHead(bytes(), op, Zul::OperationMode::Idempotent, context);
    if (!data.empty()) std::memcpy(bytes() + headSize_, data.data(), data.size());
}

EventPtr Event::create(bool forwarded, std::int32_t cost, std::string op, Zul::OperationMode mode,
                       std::span<const Zul::Byte> data, Zul::Context context) {
    return make(forwarded, cost, std::move(op), mode, data, std::move(context), false);
}

EventPtr Event::keepable(const EventPtr& event) {
    const std::size_t total = kPrefix + sizeof(Event) + event->headSize_ + event->dataSize_;
    if (blockBytes(total) * 4 <= total * 5) return event;
    return make(event->forwarded, event->cost, event->op, event->mode, event->data(), event->context, true);
}

EventPtr Event::make(bool forwarded, std::int32_t cost, std::string op, Zul::OperationMode mode,
                     std::span<const Zul::Byte> data, Zul::Context context, bool exact) {
    const std::size_t headSize = Zul::encodedRequestHeadSize(op, context);
    EventPtr event = new (Extra{headSize + data.size(), exact})
        Event(forwarded, cost, std::move(op), mode, std::move(context), headSize, data);
    const std::size_t total = kPrefix + sizeof(Event) + headSize + data.size();
    std::size_t memory = (exact ? heapBytes(total) : blockBytes(total)) + stringHeapBytes(event->op);
    for (const auto& [key, value] : event->context) {
        memory += kContextNodeBytes + stringHeapBytes(key) + stringHeapBytes(value);
    }
    event->memory_ = memory;
    return event;
}

std::int64_t eventClockMs() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int32_t parseCost(std::string_view text) noexcept {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();

    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude, but stop growing it once it is past the
    // range: later digits cannot bring it back.
    std::int64_t magnitude = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (magnitude <= kMax + 1) magnitude = magnitude * 10 + (text[i] - '0');
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > kMax) return static_cast<std::int32_t>(kMax);
    if (value < kMin) return static_cast<std::int32_t>(kMin);
    return static_cast<std::int32_t>(value);
}

std::int32_t costFromContext(const Zul::Context& context) {
    if (context.empty()) return 0;  // the usual event
    static const std::string key(kCostContextKey);
    auto p = context.find(key);
    return p == context.end() ? 0 : parseCost(p->second);
}

}  // namespace Corvane
