#pragma once

#include <Zul/Config.h>

#include <chrono>
#include <string>

namespace RuntimeTest {

// A plain loopback TCP socket for talking to an adapter byte by byte, or
// for playing a peer that misbehaves. Not for several threads.
class RawSocket {
public:
    // Connects to 127.0.0.1:port; raises std::runtime_error.
    static RawSocket connectTo(int port);
    RawSocket() = default;
    explicit RawSocket(int fd) : fd_(fd) {}
    ~RawSocket();
    RawSocket(RawSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawSocket& operator=(RawSocket&& o) noexcept;

    void sendAll(const Zul::ByteSeq& bytes);
    // Reads exactly n bytes, bounded by `timeout`; raises on failure.
    Zul::ByteSeq readExactly(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closes (EOF or reset) within `timeout`, discarding
    // whatever arrives meanwhile.
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// A listening loopback socket that accepts but then does what the test says.
class RawListener {
public:
    // 127.0.0.1, a port chosen by the system. Once `backlog` + 1
    // connections wait to be accepted, the system drops further SYNs.
    explicit RawListener(int backlog = 16);
    ~RawListener();
    int port() const noexcept { return port_; }
    // Accepts one connection, bounded by `timeout`; with a small receive
    // buffer so a peer that does not read fills up quickly.
    RawSocket accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    int fd_ = -1;
    int port_ = 0;
};

// The validation frame a server sends first.
Zul::ByteSeq validateFrame();

}  // namespace RuntimeTest
