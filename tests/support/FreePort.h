#pragma once

namespace CorvaneTestSupport {

// A loopback port (127.0.0.1) that is free for both TCP and UDP right now,
// drawn at random below the ephemeral range and checked by binding both
// kinds of socket to it; a port is handed out once per test process. Used
// where a service must come back on the same port after a restart, and
// where nothing may listen on a port. Raises std::runtime_error when no
// such port is found within a bounded number of tries. Any thread may call.
int freeLoopbackPort();

}  // namespace CorvaneTestSupport
