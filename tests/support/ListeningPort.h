#pragma once

#include <atomic>
#include <thread>

#include "support/LoopbackSocket.h"

namespace CorvaneTestSupport {

// A loopback TCP port (127.0.0.1) that listens and never speaks, for as
// long as this object lives. With Answer::Never connections stay in its
// backlog: a client's connection is made but never validated, so what it
// sends waits in the client. With Answer::CloseAtOnce every connection is
// accepted and closed at once, as a TLS port does to a plain client. The
// accepting thread (CloseAtOnce only) looks for connections every 50 ms
// and ends with the object.
class ListeningPort {
public:
    enum class Answer { Never, CloseAtOnce };

    explicit ListeningPort(Answer answer);
    ~ListeningPort();
    ListeningPort(const ListeningPort&) = delete;
    ListeningPort& operator=(const ListeningPort&) = delete;

    int port() const { return socket_.port(); }

private:
    LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    std::thread closer_;
};

}  // namespace CorvaneTestSupport
