#pragma once

#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <cstdint>

namespace Zul {

class LocalException;

// What a sender hands over with its oneway and batched requests
// (ObjectProxy::zul_trySend) to learn which of them a connection lost.
// When a TCP connection closes with some of them not written in full to its
// socket (in its outgoing buffer, in its batch, or queued while it was
// still being made), it calls unsent() once, with how many. A request
// written in full counts as sent, whatever becomes of it afterwards; a
// datagram is never reported. The connection holds a handle to the notice
// only while it holds such requests, one per run of consecutive requests
// with the same notice, so that a sender pays nothing per request.
//
// Threads: unsent() runs on a runtime I/O thread, with no lock of the
// runtime held, after the space callbacks of the connection ran; it must
// not wait for a peer.
class ZUL_API UnsentNotice : public ZulUtil::Shared {
public:
    // `requests` (at least 1) of the requests handed over with this notice
    // were never written: the connection closed because of `reason`, whose
    // context names the connection ("connection to tcp://...").
    virtual void unsent(std::int64_t requests, const LocalException& reason) noexcept = 0;
};
using UnsentNoticePtr = ZulUtil::Handle<UnsentNotice>;

}  // namespace Zul
