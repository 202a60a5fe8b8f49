#pragma once

#include <Zul/Current.h>
#include <Zul/ZulExport.h>

#include <cstdint>
#include <string>

namespace Zul {

// The reply of a twoway request that its servant sends after the dispatch
// has returned, from any thread, so that a request which waits for
// something slow (a disk write) does not hold the thread that dispatched
// it. A Blobject takes it with defer() during zul_invoke* as its last step
// and returns true; the dispatch then sends no reply, and the servant calls
// succeed() or fail() exactly once later. A reply whose connection closed
// meanwhile is dropped.
//
// Only a twoway request that arrived over a connection can be deferred;
// for any other (oneway, batched, datagram, collocated) defer() returns an
// empty object and the dispatch answers as usual. Copyable; the copies
// stand for the same reply: exactly one of them sends it.
class ZUL_API DeferredReply {
public:
    DeferredReply() = default;

    // Takes over the reply of the request being dispatched. REQUIRES:
    // called on the dispatching thread, during the dispatch of `current`.
    static DeferredReply defer(const Current& current);

    // True when the reply was taken over and is not yet sent.
    bool pending() const noexcept { return requestId_ != 0; }

    // Sends the successful, empty reply.
    void succeed();
    // Sends a failure, raised at the caller as Zul::UnknownLocalException
    // with `text`.
    void fail(const std::string& text);

private:
    ConnectionPtr con_;
    std::int32_t requestId_ = 0;
};

}  // namespace Zul
