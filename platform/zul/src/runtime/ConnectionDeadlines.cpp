// ConnectionI, deadlines and liveness. A connection has at most one entry
// in its reactor's WatchdogQueue, at the earliest of its deadlines: the
// connect (Zul.Connection.ConnectTimeout, with a fresh SYN after every
// heartbeat interval left unanswered), a write without progress
// (WriteTimeout; once nothing is left to write, of the bytes the socket
// holds unacknowledged), a partial frame without progress (ReadTimeout), the
// goodbye of a close (CloseTimeout), and an outgoing connection's next
// heartbeat check. The check runs on the reactor, closes what is overdue
// and enters the next deadline. Heartbeats: an outgoing connection sends
// one after every interval in which it read nothing and takes its peer for
// dead after HeartbeatMissed silent intervals; an accepted connection has
// the system probe a silent client instead (Zul.Connection.KeepAlive),
// which needs nothing of the client.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/Connection.h"

namespace ZulInternal {

using Clock = std::chrono::steady_clock;
using namespace Protocol;

namespace {

// A send queue at least this long that drains tells that the peer reads.
constexpr std::size_t kBusyPeerQueue = 64 * 1024;

}  // namespace

void ConnectionI::armWatchdog(Clock::time_point deadline) {
    if (finished_) return;
    if (watchdogArmed_ && watchdogAt_ <= deadline) return;
    const bool wasArmed = watchdogArmed_;
    watchdogArmed_ = true;
    watchdogAt_ = deadline;
    watchdogs_.schedule(this, deadline, wasArmed);
}

void ConnectionI::disarmWatchdog() {
    if (!watchdogArmed_) return;
    watchdogArmed_ = false;
    watchdogs_.disarmed();
}

void ConnectionI::watchdogDue(ConnectionIPtr self, Clock::time_point at) {
    asio::post(executor_, [self = std::move(self), at] {
        if (self->finished_ || !self->watchdogArmed_ || self->watchdogAt_ != at) return;
        self->onWatchdog();
    });
}

void ConnectionI::onWatchdog() {
    disarmWatchdog();
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    State state;
    {
        std::lock_guard lock(mutex_);
        state = state_;
    }
    if ((state == State::Connecting || state == State::Validating) && connect_) {
        if (now >= connect_->deadline) {
            Zul::ConnectTimeoutException ex(__FILE__, __LINE__);
            ex.setContext("connecting to " + std::string(key()) + ": no connection within " +
                          std::to_string(connect_->timeoutMs) + " ms (" +
                          (connect_->ownTimeout ? "the endpoint's timeout" : "Zul.Connection.ConnectTimeout") + ")");
            finish(&ex, false);
            return;
        }
        next = std::min(next, connect_->deadline);
    }
    if (state == State::Connecting && connect_ && connect_->connecting && settings_.heartbeatIntervalMs > 0) {
        // A connect unanswered for a heartbeat interval starts again with
        // a fresh SYN instead of waiting out the kernel's growing backoff:
        // once the network is back, the connection is made within an
        // interval.
        const auto again = connect_->startedAt + std::chrono::milliseconds(settings_.heartbeatIntervalMs);
        if (now >= again) {
            connectAddress(connect_->addressIndex);
            return;  // connectAddress armed the watchdog
        }
        next = std::min(next, again);
    }
    if (watchingSendQueue_) {
        // A write in flight included: acknowledgements are progress too.
        if (!checkSendQueue(now, next)) return;
    } else if (inflightPos_ < inflight_.size()) {
        if (now >= writeDeadline_) {
            Zul::ConnectionTimeoutException ex(__FILE__, __LINE__);
            instance_->rateLimitedWarning("write", "closing " + toString() + ": no write progress within " +
                                                       std::to_string(settings_.writeTimeoutMs) +
                                                       " ms (Zul.Connection.WriteTimeout)");
            finish(&ex, false);
            return;
        }
        next = std::min(next, writeDeadline_);
    }
    // While the dispatch queue, pending hand-overs or a servant dispatched
    // on the reading thread hold the reading back, the rest of a
    // partial frame waits unread in the socket: the deadline starts again
    // when reading resumes (resumeRead).
    if (reader_.hasPartial() && !(dispatch_ && dispatch_->paused()) && !servantHolding_ && !handOvers_.holding()) {
        if (now >= readDeadline_) {
            Zul::ConnectionTimeoutException ex(__FILE__, __LINE__);
            instance_->rateLimitedWarning(
                "read", "closing " + toString() + ": a partial frame made no progress within " +
                            std::to_string(settings_.readTimeoutMs) + " ms (Zul.Connection.ReadTimeout)");
            finish(&ex, false);
            return;
        }
        next = std::min(next, readDeadline_);
    }
    if (closeDeadline_ != Clock::time_point{}) {
        if (now >= closeDeadline_) {
            finish(nullptr, false);
            return;
        }
        next = std::min(next, closeDeadline_);
    }
    if (heartbeating_ && state == State::Active && !checkHeartbeat(now, next)) return;
    if (next != Clock::time_point::max()) armWatchdog(next);
}

int ConnectionI::sendQueued() {
    int queued = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

void ConnectionI::watchSendQueue() {
    if (finished_ || watchingSendQueue_) return;
    watchingSendQueue_ = true;
    // Written read before the queue: a write in between only makes the
    // part acknowledged look smaller. Under TLS the queue holds records, a
    // little more than was written: only the changes of the difference
    // count.
    std::uint64_t written;
    {
        std::lock_guard lock(mutex_);
        written = writtenTotal_;
    }
    acknowledgedSeen_ = static_cast<std::int64_t>(written) - std::max(sendQueued(), 0);
    writeDeadline_ = Clock::now() + std::chrono::milliseconds(settings_.writeTimeoutMs);
    armWatchdog(writeDeadline_);
}

bool ConnectionI::checkSendQueue(Clock::time_point now, Clock::time_point& next) {
    std::uint64_t written;
    {
        std::lock_guard lock(mutex_);
        written = writtenTotal_;
    }
    const int queued = sendQueued();
    if (queued <= 0) {
        // Empty (or not to be known): the watch ends, unless a write went
        // to the socket since `written` was read; from here on the next
        // write that leaves nothing to write starts a new one.
        std::lock_guard lock(mutex_);
        if (writtenTotal_ == written) {
            sendQueueWatched_ = false;
            watchingSendQueue_ = false;
            return true;
        }
    }
    const std::int64_t acknowledged = static_cast<std::int64_t>(written) - std::max(queued, 0);
    const bool progress = acknowledged > acknowledgedSeen_;
    acknowledgedSeen_ = acknowledged;
    if (progress) {
        writeDeadline_ = now + std::chrono::milliseconds(settings_.writeTimeoutMs);
    } else if (now >= writeDeadline_) {
        Zul::ConnectionTimeoutException ex(__FILE__, __LINE__);
        instance_->rateLimitedWarning(
            "write", "closing " + toString() + ": the peer acknowledged nothing of what was sent within " +
                         std::to_string(settings_.writeTimeoutMs) + " ms (Zul.Connection.WriteTimeout)");
        finish(&ex, false);
        return false;
    }
    next = std::min(next, writeDeadline_);
    return true;
}

void ConnectionI::watchClientLiveness() {
    // A client that closes or dies is seen as the end of the stream; one
    // whose host vanished, or that a partition cut off, sends nothing more,
    // and an accepted connection would otherwise wait for it forever. The
    // system's keepalive probes it after KeepAlive seconds of silence, three
    // times a third of that apart, and fails the socket when none is
    // answered: the read sees the error and the connection closes like any
    // other lost one. It costs nothing while the client sends, and unlike a
    // heartbeat of the protocol needs nothing of the client.
    const int idle = settings_.keepAliveSeconds;
    if (idle <= 0) return;
    const int fd = stream_.socket().native_handle();
    const int on = 1;
    const int interval = std::max(1, idle / 3);
    const int probes = 3;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        instance_->rateLimitedWarning("keepalive",
                                      "cannot watch " + toString() +
                                          " for a vanished client (Zul.Connection.KeepAlive): " + std::strerror(errno));
    }
}

void ConnectionI::startHeartbeats() {
    if (incoming_ || settings_.heartbeatIntervalMs <= 0) return;
    heartbeating_ = true;
    lastRead_ = lastBeat_ = Clock::now();
    armWatchdog(lastRead_ + std::chrono::milliseconds(settings_.heartbeatIntervalMs));
}

bool ConnectionI::checkHeartbeat(Clock::time_point now, Clock::time_point& next) {
    const std::chrono::milliseconds interval(settings_.heartbeatIntervalMs);
    const auto silence = interval * settings_.heartbeatMissed;
    // A check that runs an interval or more after it was due means this
    // process did not run meanwhile (it was stopped, or starved of CPU):
    // what the peer sent may be waiting unread, so its silence is counted
    // afresh from now instead of being held against it.
    if (now - watchdogAt_ > interval) lastRead_ = std::max(lastRead_, now);
    // A peer that takes what is sent to it is slow, not gone: a server busy
    // reading a flood answers a heartbeat only after the data queued before
    // it. So bytes of a long send queue acknowledged since the last check
    // (the queue then, plus what was written since, minus the queue now)
    // count as a sign of life. Nothing is acknowledged across a partition,
    // nor by a stopped peer whose window is closed. A short queue says
    // nothing: the peer's kernel acknowledges small writes even when its
    // process has stopped.
    // Written counts every path to the socket (the reactor's writes and
    // the callers' direct ones); read before the queue, so that a write in
    // between is never taken for an acknowledgement.
    std::uint64_t written;
    {
        std::lock_guard lock(mutex_);
        written = writtenTotal_;
    }
    int sendQueue = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &sendQueue) == 0 && sendQueue >= 0) {
        const auto queued = static_cast<std::int64_t>(sendQueue);
        const auto acknowledged =
            static_cast<std::int64_t>(lastSendQueue_) + static_cast<std::int64_t>(written - writtenAtCheck_) - queued;
        if (lastSendQueue_ >= kBusyPeerQueue && acknowledged > 0) lastRead_ = std::max(lastRead_, now);
        lastSendQueue_ = static_cast<std::uint32_t>(queued);
        writtenAtCheck_ = written;
    }
    {
        // Checked once an interval: a connection with nothing to write
        // holds no write buffers until it writes again.
        std::lock_guard lock(mutex_);
        releaseIdleBuffersLocked();
    }
    const Clock::time_point deadAt = lastRead_ + silence;
    if (now >= deadAt) {
        Zul::ConnectionTimeoutException ex(__FILE__, __LINE__);
        instance_->rateLimitedWarning(
            "heartbeat", "closing " + toString() + ": the peer sent nothing, not even an answer to a heartbeat, for " +
                             std::to_string(silence.count()) +
                             " ms (Zul.Connection.HeartbeatInterval x Zul.Connection.HeartbeatMissed)");
        finish(&ex, false);
        return false;
    }
    Clock::time_point beatAt = std::max(lastRead_, lastBeat_) + interval;
    if (now >= beatAt) {
        {
            std::unique_lock lock(mutex_);
            if (state_ == State::Active) queueLocked(lock, headerOnlyFrame(MessageType::Heartbeat), false);
        }
        lastBeat_ = now;
        beatAt = now + interval;
    }
    next = std::min({next, beatAt, deadAt});
    return true;
}

}  // namespace ZulInternal
