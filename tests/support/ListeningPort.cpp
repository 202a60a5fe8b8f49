#include "support/ListeningPort.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/ClosedPort.h"

namespace CorvaneTestSupport {

ListeningPort::ListeningPort(Answer answer) {
    fd_ = bindLoopbackSocket(port_);
    if (::listen(fd_, 16) != 0) {
        const int e = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("listening on a loopback port failed: ") + std::strerror(e));
    }
    if (answer == Answer::CloseAtOnce) {
        closer_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) ::close(c);
                }
            }
        });
    }
}

ListeningPort::~ListeningPort() {
    stop_ = true;
    if (closer_.joinable()) closer_.join();
    ::close(fd_);
}

}  // namespace CorvaneTestSupport
