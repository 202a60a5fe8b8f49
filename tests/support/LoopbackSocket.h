#pragma once

namespace CorvaneTestSupport {

// A TCP socket bound to a port of 127.0.0.1 that the system chose, not yet
// listening, without address reuse, for as long as this object lives (it
// closes the socket). Raises std::runtime_error when there is none. What
// ClosedPort and ListeningPort are made of.
class LoopbackSocket {
public:
    LoopbackSocket();
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace CorvaneTestSupport
