#pragma once

namespace CorvaneE2E {

// A loopback port (127.0.0.1) that is free for both TCP and UDP right now:
// the system picks it for a TCP socket bound to port 0, the socket is
// closed, and the same port is checked for UDP. Used where a service must
// come back on the same port after a restart. Raises std::runtime_error
// when no such port is found within a bounded number of tries.
int freeLoopbackPort();

}  // namespace CorvaneE2E
