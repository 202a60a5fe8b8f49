#pragma once

namespace CorvaneE2E {

// A loopback port (127.0.0.1) that is free for both TCP and UDP right now,
// drawn at random below the ephemeral range and checked by binding both
// kinds of socket to it. Used where a service must
// come back on the same port after a restart. Raises std::runtime_error
// when no such port is found within a bounded number of tries.
int freeLoopbackPort();

}  // namespace CorvaneE2E
