#pragma once

#include <Zul/Communicator.h>
#include <Zul/ZulExport.h>

#include <cstdint>

namespace Zul {

// What a communicator's runtime has done since it was made: totals, except
// `connections`, which is the number open now.
struct ZUL_API RuntimeStats {
    std::int64_t connections = 0;          // open TCP connections, incoming and outgoing
    std::int64_t connectionsTotal = 0;     // TCP connections made or accepted
    std::int64_t bytesIn = 0;              // bytes read from connections and datagrams
    std::int64_t bytesOut = 0;             // bytes written to them
    std::int64_t messagesIn = 0;           // protocol messages received (a batch is one)
    std::int64_t messagesOut = 0;          // protocol messages queued or written
    std::int64_t datagramsDropped = 0;     // datagrams not sent: their send queue was full, or the send failed
    std::int64_t datagramsLost = 0;        // datagrams the system dropped at a full receive buffer of an endpoint
                                           // (a run it had joined counts once, see Zul.UDP.Segmentation)
    std::int64_t onewaysUnsent = 0;        // oneway and batched requests handed to a TCP connection that closed
                                           // before writing them in full (each close also warns, with its count)
    std::int64_t dispatchBusyMicros = 0;   // wall time the dispatch threads spent in requests
    std::int64_t ioBusyMicros = 0;         // CPU time of the I/O threads
    std::int64_t requestsUndecodable = 0;  // requests to generated servants whose in-parameters
                                           // could not be decoded (each one also warned about)
};

// The counters of `communicator`'s runtime. Any thread; takes no lock that
// the runtime holds while it waits for a peer.
ZUL_API RuntimeStats runtimeStats(const CommunicatorPtr& communicator);

}  // namespace Zul
