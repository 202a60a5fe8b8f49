#pragma once

#include <Zul/Config.h>

#include <cstddef>
#include <memory>

#include "runtime/Protocol.h"

namespace ZulInternal {

// The bytes that several decoded requests point into: one read of a
// connection or one datagram. Shared, so the I/O thread copies a read once
// and each request's parameters are copied out on the dispatching thread.
using SharedBytes = std::shared_ptr<const Zul::ByteSeq>;

// Shared bytes made from `args` (what Zul::ByteSeq's constructors take),
// their count on a cache line of its own: the reading thread counts each
// request it decodes from the newest chunk while the dispatch threads
// release those of the chunk before, and two counts on one line would make
// every request a cache miss for both.
template <typename... Args>
SharedBytes makeSharedBytes(Args&&... args) {
    struct alignas(64) Held {
        Zul::ByteSeq bytes;
    };
    auto held = std::make_shared<Held>(Held{Zul::ByteSeq(std::forward<Args>(args)...)});
    return SharedBytes(held, &held->bytes);
}

// A request taken off the wire, waiting for dispatch: its header, decoded
// in place (its identity, facet, operation and in-parameters point into the
// bytes it was read from), and those bytes, kept alive by `chunk`, or, when
// `chunk` is null, by the read buffer of the I/O thread that dispatches it
// before its next read.
struct IncomingRequest {
    Protocol::RequestHeader header;
    SharedBytes chunk;

    // Roughly what the request holds in memory, for queue limits.
    std::size_t footprint() const noexcept {
        return header.paramsSize + header.operation.size() + 128 + header.run.size + 16 * header.run.count;
    }
};

}  // namespace ZulInternal
