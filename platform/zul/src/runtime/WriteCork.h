#pragma once

#include <functional>
#include <vector>

#include "runtime/Instance.h"

namespace ZulInternal {

// Holds back, on the constructing thread, the writes of the oneway requests
// that this thread queues on idle connections, and writes each such
// connection's requests with one system call when the outermost cork ends
// (directly, without the reactor's write path, when the socket allows it).
// Dispatching a read's worth of requests inside a cork turns the deliveries
// they make into one write per connection, all made by this thread (a
// delivery that should run on another reactor is handed to it whole, with
// Zul::ReadScope::post, and corked there).
// Work that the requests of the read leave for its end (atEnd, the public
// Zul::ReadScope::atEnd) runs when the outermost cork ends, still corked,
// before the held connections are written.
// A twoway request, a reply or a wait for room in a full buffer lets the
// held-back bytes go at once through the reactor, so nothing this thread
// then waits for is held back by its own cork.
class WriteCork {
public:
    WriteCork() noexcept;
    ~WriteCork();
    WriteCork(const WriteCork&) = delete;
    WriteCork& operator=(const WriteCork&) = delete;

    // True while a cork is in place on this thread.
    static bool active() noexcept;
    // Keeps `connection` for the write at the end of the cork.
    static void hold(ConnectionI* connection);
    // Runs `task` on this thread when the outermost cork ends, before the
    // held connections are written (Zul::ReadScope::atEnd). REQUIRES:
    // active().
    static void atEnd(std::function<void()> task);
    // Writes the held connections now, as the end of the outermost cork
    // would (Zul::ReadScope::writeHeld); the cork stays in place, and what
    // is queued after this is held again.
    static void writeHeld();

private:
    // Runs the tasks given to atEnd, and those they give, still corked.
    static void runAtEnd() noexcept;
    // Writes and forgets the held connections.
    static void uncorkHeld();
};

}  // namespace ZulInternal
