#pragma once

#include <Zul/ZulExport.h>

#include <cstddef>
#include <functional>

namespace Zul {

// The dispatch of one read's requests on an I/O thread (an adapter with
// Dispatch = io, or a datagram read), seen from the servants it runs. Work
// that a read's requests make can wait for the end of that read on this
// thread, and go to the communicator's other I/O threads (its reactors) in
// one hand-off each, so that a read costs each of them at most one wake-up,
// never one per request. The oneway requests that such work sends leave
// like the read's own: one write per connection, when the work is done.
//
// Threads: every call is about the calling thread and the read it
// dispatches.
class ZUL_API ReadScope {
public:
    // True while this thread dispatches the requests of a read.
    static bool active() noexcept;
    // The number of this thread's reactor, 0 up to (not including) the
    // communicator's Zul.ThreadPool.IO.Size; -1 on any other thread.
    // ObjectProxy::zul_reactor counts the same way.
    static int reactor() noexcept;
    // Runs `task` on this thread once the dispatch of the current read
    // ends, before the read's held-back writes go; tasks run in the order
    // given, and a task may give more. A task's exception is dropped.
    // REQUIRES: active().
    static void atEnd(std::function<void()> task);
    // Writes now, each with one system call as the read's end would, the
    // connections whose oneway requests this thread holds back so far, and
    // lets their buffers go back to this thread. Work that queues much on
    // many connections in turn calls it after each, so that one write
    // buffer is in use at a time instead of one per connection. Does
    // nothing when nothing is held back.
    static void writeHeld();
    // The next read of the connection whose read this thread dispatches
    // takes at most `bytes` (4 KiB at least; the smallest of the limits
    // given during one read counts); the reads after it are whole again
    // unless their dispatch limits them too. Work that fans a read out to
    // many peers keeps each peer's share of a read small this way. Does
    // nothing for a datagram read or outside a read.
    static void limitNextRead(std::size_t bytes) noexcept;
    // Runs `task` on reactor `index` of this thread's communicator, soon
    // and without waiting for it here; the oneway requests it sends leave
    // one write per connection when it returns. The tasks given to one
    // reactor run in the order given. Never blocks. A task's exception is
    // dropped. REQUIRES: reactor() >= 0, and `index` a reactor of the same
    // communicator.
    static void post(int index, std::function<void()> task);
};

}  // namespace Zul
