/*
 * Turns a bound loopback socket into a listening one and, if asked, runs a thread that accepts and
 * closes connections until the destructor stops it.
 */
#include "support/ListeningPort.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace CorvaneTestSupport {

ListeningPort::ListeningPort(Answer answer) {
    if (::listen(socket_.fd(), 16) != 0) {
        throw std::runtime_error(std::string("listening on a loopback port failed: ") + std::strerror(errno));
    }
    if (answer == Answer::CloseAtOnce) {
        closer_ = std::thread([this] {
            while (!stop_) {
                pollfd p{socket_.fd(), POLLIN, 0};
                // The bounded poll lets the loop see stop_ within about 50 ms when no client
                // comes.
                if (::poll(&p, 1, 50) > 0) {
                    const int c = ::accept(socket_.fd(), nullptr, nullptr);
                    if (c >= 0) ::close(c);
                }
            }
        });
    }
}

ListeningPort::~ListeningPort() {
    stop_ = true;
    // Joined here because socket_, which the thread uses, is destroyed after this body.
    if (closer_.joinable()) closer_.join();
}

}  // namespace CorvaneTestSupport
