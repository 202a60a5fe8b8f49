/*
 * Plays one side of a TCP conversation over loopback with blocking sockets, so a test controls the
 * exact bytes. Reads and accepts first poll for readiness and so stay within a time limit, while
 * sending blocks for as long as the peer leaves no room. Each descriptor has one owning object
 * that closes it, with -1 meaning none, and most failures surface as std::runtime_error.
 */
#include "runtime/RawSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace RuntimeTest {

namespace {
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// poll reports a hangup or an error even when only POLLIN is asked for, so a closed peer also
// counts as readable and the recv that follows finds out which it was.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}
}  // namespace

RawSocket RawSocket::connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Takes ownership before connecting, so the descriptor is closed when the throw below leaves
    // the function.
    RawSocket s(fd);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    return s;
}

RawSocket::~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
}

RawSocket& RawSocket::operator=(RawSocket&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void RawSocket::sendAll(const Zul::ByteSeq& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        }
        off += static_cast<std::size_t>(n);
    }
}

Zul::ByteSeq RawSocket::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
    Zul::ByteSeq out(n);
    std::size_t off = 0;
    // One deadline covers the whole read, so a peer that trickles single bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (off < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(fd_, left)) throw std::runtime_error("read timed out");
        // Asks for no more than is missing; bytes beyond n stay in the socket for the next read.
        const ssize_t r = ::recv(fd_, out.data() + off, n - off, 0);
        if (r <= 0) throw std::runtime_error("peer closed while reading");
        off += static_cast<std::size_t>(r);
    }
    return out;
}

bool RawSocket::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!waitReadable(fd_, left)) return false;
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        // Data that arrived, an interruption or a spurious wakeup goes round again with the time
        // that is left.
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

RawListener::RawListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen, because accepted sockets inherit the buffer size from the listener.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
        throw std::runtime_error("cannot listen");
    }
    // Port 0 let the system choose; the real number is known only after bind.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

RawListener::~RawListener() {
    if (fd_ >= 0) ::close(fd_);
}

RawSocket RawListener::accept(std::chrono::milliseconds timeout) {
    if (!waitReadable(fd_, timeout)) throw std::runtime_error("nothing to accept");
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) throw std::runtime_error("accept failed");
    return RawSocket(fd);
}

Zul::ByteSeq validateFrame() { return {'Z', 'u', 'l', 'P', 1, 0, 1, 0, 3, 0, 14, 0, 0, 0}; }

}  // namespace RuntimeTest
