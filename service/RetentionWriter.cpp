/*
 * Callers append operations to a queue under the mutex, and one thread takes them out in batches,
 * commits each batch without the lock and then releases whoever waits for it. Every queued
 * operation, put or erase, takes the next ticket, so a single number, doneTicket_, tells how far
 * the thread has got. It moves on after a failed batch too, so that waiters are not left hanging.
 */
#include "RetentionWriter.h"

#include <Zul/Logger.h>
#include <ZulUtil/Exception.h>

#include <exception>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace Corvane {

// thread_ is the last member declared, so the store, the mutex and the queue exist before run()
// touches them.
RetentionWriter::RetentionWriter(const Zul::CommunicatorPtr& communicator, const TraceLevelsPtr& traceLevels,
                                 const std::string& envName)
    : traceLevels_(traceLevels),
      store_(Durolith::createConnection(communicator, envName), kRetainedDatabase, true),
      thread_([this] { run(); }) {}

RetentionWriter::~RetentionWriter() {
    if (thread_.joinable()) stop();
}

std::uint64_t RetentionWriter::put(const std::string& topic, std::uint64_t seq, std::int64_t timeMs,
                                   const EventPtr& event) {
    std::lock_guard lock(mutex_);
    // Real tickets start at 1; 0 stands for a put that was dropped.
    if (stopping_) return 0;
    const bool wasEmpty = queue_.empty();
    queue_.push_back(Op{RetainedKey{topic, seq}, timeMs, event});
    // The thread sleeps only on an empty queue, so later additions need no signal: it looks at the
    // queue again before it waits.
    if (wasEmpty) wake_.notify_one();
    return ++queuedTicket_;
}

void RetentionWriter::erase(const std::string& topic, std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    const bool wasEmpty = queue_.empty();
    queue_.push_back(Op{RetainedKey{topic, seq}, 0, nullptr});
    // Erases must be counted as well, because run() works out tickets from the queue's length.
    ++queuedTicket_;
    if (wasEmpty) wake_.notify_one();
}

void RetentionWriter::whenStored(std::uint64_t ticket, Done done) {
    {
        std::lock_guard lock(mutex_);
        // Compared and registered under one lock; otherwise the thread could finish the ticket in
        // between and the callback would be missed.
        if (ticket > doneTicket_) {
            waiters_.emplace(ticket, std::move(done));
            return;
        }
    }
    done({});
}

void RetentionWriter::sync() {
    std::unique_lock lock(mutex_);
    // Taken once, so operations queued during the wait do not prolong it.
    const std::uint64_t ticket = queuedTicket_;
    stored_.wait(lock, [&] { return doneTicket_ >= ticket; });
}

std::size_t RetentionWriter::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void RetentionWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    // Joined without the mutex, which the thread needs to drain the queue. A callback must not
    // call stop(), as the thread would then join itself.
    thread_.join();
}

void RetentionWriter::run() {
    std::vector<Op> batch;
    while (true) {
        std::uint64_t ticket = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) break;  // stopping, and everything is written
            if (queue_.size() <= kBatchMax) {
                batch.swap(queue_);
                ticket = queuedTicket_;
            } else {
                batch.assign(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.begin() + kBatchMax));
                queue_.erase(queue_.begin(), queue_.begin() + kBatchMax);
                // Tickets follow queue order, so those still queued are the highest: with 5000
                // queued and last ticket 5000, 904 remain and the batch ends at 4096.
                ticket = queuedTicket_ - queue_.size();
            }
        }
        const std::string failure = write(batch);
        batch.clear();
        std::vector<Done> done;
        {
            std::lock_guard lock(mutex_);
            doneTicket_ = ticket;
            // Includes the ticket itself. Waiters of earlier batches are gone by now, so this
            // batch's result fits all those found.
            auto end = waiters_.upper_bound(ticket);
            for (auto p = waiters_.begin(); p != end; ++p) done.push_back(std::move(p->second));
            waiters_.erase(waiters_.begin(), end);
        }
        stored_.notify_all();
        for (Done& d : done) d(failure);
    }
    // Waiters of writes dropped after the stop hear of it.
    std::multimap<std::uint64_t, Done> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(waiters_);
        doneTicket_ = queuedTicket_;
    }
    stored_.notify_all();
    for (auto& [ticket, d] : left) d("the service is stopping");
}

std::string RetentionWriter::write(std::vector<Op>& ops) {
    // The last operation on a key wins: an erase and a later put of the
    // same key (a topic made again under the name of a destroyed one)
    // leave the put.
    auto less = [](const RetainedKey& a, const RetainedKey& b) {
        return std::tie(a.topic, a.seq) < std::tie(b.topic, b.seq);
    };
    // Holds pointers into ops, which must stay unchanged until the two lists are built.
    std::map<RetainedKey, const Op*, decltype(less)> last(less);
    for (const Op& op : ops) last[op.key] = &op;
    std::vector<std::pair<RetainedKey, RetainedRecord>> puts;
    std::vector<RetainedKey> erases;
    for (const auto& [key, op] : last) {
        if (op->event) {
            puts.emplace_back(key, RetainedRecord{op->timeMs, op->event});
        } else {
            erases.push_back(key);
        }
    }
    try {
        // A key is in one list or the other, never both, so the outcome does not depend on which
        // is applied first.
        store_.write(puts, erases);
        return {};
    } catch (const std::exception& ex) {
        std::string failure = std::string("cannot store retained events: ") + ex.what();
        if (const auto* z = dynamic_cast<const ZulUtil::Exception*>(&ex)) {
            failure = "cannot store retained events: " + z->message();
        }
        Zul::Error out(traceLevels_->logger);
        // Counts operations as queued, including those replaced by a later one on the same key.
        out << failure << " (" << ops.size() << " writes lost)";
        return failure;
    }
}

}  // namespace Corvane
