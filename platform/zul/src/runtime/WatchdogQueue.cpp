#include "runtime/WatchdogQueue.h"

#include <algorithm>
#include <utility>

#include "runtime/Connection.h"

namespace ZulInternal {

WatchdogQueue::WatchdogQueue(asio::io_context& io) : io_(io), timer_(io) {}

void WatchdogQueue::schedule(ConnectionI* connection, Clock::time_point at, bool wasArmed) {
    if (!wasArmed) ++armed_;
    heap_.push_back(Entry{at, ConnectionIPtr(connection)});
    std::push_heap(heap_.begin(), heap_.end(), Later());
    if (at < timerAt_) armTimer(at);
}

void WatchdogQueue::disarmed() {
    if (armed_ > 0) --armed_;
    if (armed_ != 0) return;
    // Every entry left is one that its connection no longer waits for.
    // Released after the heap is emptied: a connection's last handle may
    // be among them.
    std::vector<Entry> stale;
    stale.swap(heap_);
    timerAt_ = Clock::time_point::max();
    timer_.cancel();
}

void WatchdogQueue::armTimer(Clock::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);  // cancels the wait for a later time, if any
    timer_.async_wait([this](const std::error_code& ec) { onTimer(ec); });
}

void WatchdogQueue::onTimer(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed for an earlier time, or emptied
    timerAt_ = Clock::time_point::max();
    const auto now = Clock::now();
    while (!heap_.empty() && heap_.front().at <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), Later());
        Entry due = std::move(heap_.back());
        heap_.pop_back();
        ConnectionI* connection = due.connection.get();
        connection->watchdogDue(std::move(due.connection), due.at);
    }
    if (!heap_.empty()) armTimer(heap_.front().at);
}

}  // namespace ZulInternal
