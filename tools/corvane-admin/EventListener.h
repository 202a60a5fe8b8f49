#pragma once

#include <Zul/Object.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>

#include "EventFormatter.h"

namespace CorvaneAdmin {

class StopRequest;

// The subscriber that `listen` registers: a dynamic servant that takes any
// operation of any interface and prints each event as one line. Owned by
// the listen adapter; the middleware's dispatch threads call zul_invoke,
// several at a time, and lines never interleave.
class EventListener : public Zul::Blobject {
public:
    // After `limit` events (0: no limit) it prints no more and requests
    // `stop`.
    EventListener(EventFormatter formatter, std::ostream& out, std::uint64_t limit, std::shared_ptr<StopRequest> stop);

    bool zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq& outParams, const Zul::Current& current) override;

    std::uint64_t received() const;

private:
    const EventFormatter formatter_;
    const std::uint64_t limit_;
    const std::shared_ptr<StopRequest> stop_;
    mutable std::mutex mutex_;
    std::ostream& out_;           // guarded by mutex_
    std::uint64_t received_ = 0;  // guarded by mutex_
};
using EventListenerPtr = ZulUtil::Handle<EventListener>;

}  // namespace CorvaneAdmin
