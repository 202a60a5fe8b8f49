#pragma once

#include "support/LoopbackSocket.h"

namespace CorvaneTestSupport {

// A loopback TCP port (127.0.0.1) that refuses every connection for as long
// as this object lives: a socket is bound to it and never listens. Unlike
// the port of a closed listener, no other program can take it meanwhile
// (the socket does not allow address reuse), so a connection to it is
// refused even while other tests bind ports in parallel.
class ClosedPort {
public:
    int port() const { return socket_.port(); }

private:
    LoopbackSocket socket_;
};

}  // namespace CorvaneTestSupport
