#include "support/ClosedPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace CorvaneTestSupport {

int bindLoopbackSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The port stays zero, which lets the system choose; getsockname then overwrites `addr` with
    // the chosen one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // close may change errno, so the bind error is saved first.
        const int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("binding a loopback port failed: ") + std::strerror(e));
    }
    port = ntohs(addr.sin_port);
    return fd;
}

ClosedPort::ClosedPort() { fd_ = bindLoopbackSocket(port_); }

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace CorvaneTestSupport
