#pragma once

namespace CorvaneTestSupport {

// A TCP socket bound to a port of 127.0.0.1 that the system chose, not yet
// listening, without address reuse; `port` is set to the port. Raises
// std::runtime_error when there is none.
int bindLoopbackSocket(int& port);

// A loopback TCP port (127.0.0.1) that refuses every connection for as long
// as this object lives: a socket is bound to it and never listens. Unlike
// the port of a closed listener, no other program can take it meanwhile
// (the socket does not allow address reuse), so a connection to it is
// refused even while other tests bind ports in parallel.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace CorvaneTestSupport
