#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace CorvaneTestSupport {

namespace {

class Socket {
public:
    explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // The bound port, or 0 when the bind failed.
    int bind(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
        socklen_t len = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
        return ntohs(addr.sin_port);
    }

private:
    int fd_;
};

constexpr int kMaxTries = 200;
// Below the system's range of ephemeral ports (32768 and up by default), so
// that no outgoing connection of a test running in parallel takes a port
// between its choice here and the service's bind.
constexpr int kFirstPort = 20000;
constexpr int kPortCount = 12000;

}  // namespace

int freeLoopbackPort() {
    // Ports handed out by this process are never handed out again, so two
    // services of one test cannot be given the same port while neither has
    // bound it yet.
    // Test programs run in parallel draw from differently seeded sequences.
    static std::mutex mutex;
    static std::set<int> given;
    static std::minstd_rand random(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(::time(nullptr)));
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < kMaxTries; ++i) {
        const int port = kFirstPort + static_cast<int>(random() % kPortCount);
        if (given.count(port) != 0) continue;
        {
            Socket tcp(SOCK_STREAM);
            if (tcp.bind(port) != port) continue;
        }
        Socket udp(SOCK_DGRAM);
        if (udp.bind(port) != port) continue;
        given.insert(port);
        return port;
    }
    throw std::runtime_error("no free loopback port for TCP and UDP after " + std::to_string(kMaxTries) + " tries");
}

}  // namespace CorvaneTestSupport
