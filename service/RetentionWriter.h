#pragma once

#include <Durolith/Connection.h>
#include <Zul/Communicator.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "RetentionStore.h"
#include "TraceLevels.h"

namespace Corvane {

// The service's one writer of retained events to the store: the durable
// topics queue their puts and erases here and go on, and the writer's own
// thread commits what has gathered, many records to one transaction (up to
// kBatchMax records), so a flood costs one sync to disk per batch rather
// than one per event. A twoway publisher learns through whenStored that its
// event is on disk.
//
// A batch that cannot be written (a full disk) is logged as an error and
// reported to its waiters; the writer goes on with the next one.
//
// Threads: put, erase and whenStored from any thread, none of them waiting
// for the disk; mutex_ is innermost. The callbacks run on the writer's
// thread with no lock held.
class RetentionWriter : public ZulUtil::Shared {
public:
    // Called once the write with its ticket is durable (`failure` empty) or
    // failed (`failure` says why, one line).
    using Done = std::function<void(const std::string& failure)>;

    static constexpr std::size_t kBatchMax = 4096;

    // Opens the "retained" database of environment `envName` and starts the
    // thread.
    RetentionWriter(const Zul::CommunicatorPtr& communicator, const TraceLevelsPtr& traceLevels,
                    const std::string& envName);
    // Stops the thread when stop() was not called.
    ~RetentionWriter() override;
    RetentionWriter(const RetentionWriter&) = delete;
    RetentionWriter& operator=(const RetentionWriter&) = delete;

    // Queues the store write of one retained event; returns its ticket.
    std::uint64_t put(const std::string& topic, std::uint64_t seq, std::int64_t timeMs, const EventPtr& event);
    // Queues the removal of one retained event.
    void erase(const std::string& topic, std::uint64_t seq);
    // Calls `done` once every write up to `ticket` is committed (at once,
    // on this thread, when it already is).
    void whenStored(std::uint64_t ticket, Done done);
    // Blocks until everything queued before is committed (or failed).
    void sync();

    // Writes what is queued, ends the thread and waits for it. Later puts
    // and erases are dropped. Called once, by the owner.
    void stop();

    // Writes queued now, not yet committed.
    std::size_t queued() const;

private:
    struct Op {
        RetainedKey key;
        std::int64_t timeMs = 0;
        EventPtr event;  // null: erase
    };

    void run();
    // Commits `ops` in one transaction; returns the failure, empty on success.
    std::string write(std::vector<Op>& ops);

    const TraceLevelsPtr traceLevels_;
    RetainedStore store_;  // used by the writer's thread only

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable stored_;
    std::vector<Op> queue_;
    std::uint64_t queuedTicket_ = 0;  // ticket of the last op queued
    std::uint64_t doneTicket_ = 0;    // ticket of the last op committed or failed
    std::multimap<std::uint64_t, Done> waiters_;
    bool stopping_ = false;
    std::thread thread_;
};
using RetentionWriterPtr = ZulUtil::Handle<RetentionWriter>;

}  // namespace Corvane
