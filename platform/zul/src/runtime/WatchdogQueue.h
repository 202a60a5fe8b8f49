#pragma once

#include <ZulUtil/Handle.h>

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

namespace ZulInternal {

class ConnectionI;
using ConnectionIPtr = ZulUtil::Handle<ConnectionI>;

// The deadlines of one reactor's connections (heartbeats, connect, write,
// read and close deadlines) behind one timer of that reactor, in place of a
// timer and an armed wait per connection: an idle connection costs the
// reactor one entry of a heap. The timer is armed at the earliest deadline;
// when it expires, each connection that is due is told so on its reactor
// (ConnectionI::watchdogDue), where it checks its deadlines as before.
//
// A connection whose deadline moves earlier is entered again; the entry it
// had is left to expire and be ignored (the connection compares the time).
// Once no connection of the reactor has a deadline, the heap is emptied and
// the timer cancelled, so that a reactor with no work returns.
//
// Used by the reactor's own thread only (each reactor is run by one thread).
class WatchdogQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit WatchdogQueue(asio::io_context& io);
    WatchdogQueue(const WatchdogQueue&) = delete;
    WatchdogQueue& operator=(const WatchdogQueue&) = delete;

    asio::io_context& io() const noexcept { return io_; }

    // `connection` wants to be told at `at`. `wasArmed`: it had a deadline
    // entered already (one that has not been told nor withdrawn).
    void schedule(ConnectionI* connection, Clock::time_point at, bool wasArmed);
    // A connection's deadline was told or withdrawn and it has none now.
    void disarmed();

private:
    struct Entry {
        Clock::time_point at;
        ConnectionIPtr connection;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const noexcept { return a.at > b.at; }
    };

    void armTimer(Clock::time_point at);
    void onTimer(const std::error_code& ec);

    asio::io_context& io_;
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type> timer_;
    Clock::time_point timerAt_ = Clock::time_point::max();  // when timer_ is armed; max when it is not
    std::vector<Entry> heap_;                               // earliest first (std::push_heap with Later)
    std::size_t armed_ = 0;                                 // connections with a deadline entered
};

}  // namespace ZulInternal
