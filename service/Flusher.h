#pragma once

#include <Zul/Communicator.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>
#include <ZulUtil/Thread.h>

#include <cstdint>
#include <list>
#include <string>

#include "Flushable.h"
#include "TraceLevels.h"

namespace Corvane {

// The flush interval's property under the service's name (N + ".Flush.Timeout"),
// its default and its floor, in milliseconds.
inline constexpr const char* kFlushTimeoutProperty = ".Flush.Timeout";
inline constexpr std::int32_t kDefaultFlushTimeout = 1000;
inline constexpr std::int32_t kMinFlushTimeout = 100;

// The flush thread: while at least one flushable is registered it makes the
// communicator send all its batched requests every `timeout` milliseconds,
// dropping the flushables that became inactive; with none registered it
// waits without a time limit. Owned by its Flusher (and by itself while it
// runs).
//
// Threads: add, remove and destroy from any thread; they take mutex_,
// after the topic's and the subscriber set's locks. A pass runs with the
// mutex held and takes each flushable's state lock inside it.
class FlusherThread : public ZulUtil::Thread {
public:
    FlusherThread(const Zul::CommunicatorPtr& communicator, const TraceLevelsPtr& traceLevels,
                  const std::string& serviceName);

    // Appends `flushable`; wakes the thread when the list was empty.
    void add(const FlushablePtr& flushable);
    // Erases every registered element equal to `flushable`.
    void remove(const FlushablePtr& flushable);
    // Ends the loop: after a running pass, the list is cleared and the
    // thread ends.
    void destroy();

    void run() override;

    std::int32_t timeout() const { return timeout_; }

private:
    // One pass. A failure in a step is logged as an error and never ends
    // the thread: a silent end would leave every batched subscriber without
    // deliveries.
    void flushPass() ZULUTIL_REQUIRES(mutex_);

    const Zul::CommunicatorPtr communicator_;
    const TraceLevelsPtr traceLevels_;
    ZulUtil::Mutex mutex_;
    ZulUtil::Condition changed_;  // an add to an empty list, or destroy
    std::list<FlushablePtr> flushables_ ZULUTIL_GUARDED_BY(mutex_);
    bool destroyed_ ZULUTIL_GUARDED_BY(mutex_) = false;
    const std::int32_t timeout_;
};
using FlusherThreadPtr = ZulUtil::Handle<FlusherThread>;

// The one flusher of a service instance. Made by the topic manager, which
// stops it when it is destroyed; handed to the batched subscribers by the
// subscriber factory. add and remove may be called from any thread.
class Flusher : public ZulUtil::Shared {
public:
    // Starts the flush thread at once. The interval is read here from
    // `serviceName` + ".Flush.Timeout" (default 1000 ms, at least 100 ms).
    Flusher(const Zul::CommunicatorPtr& communicator, const TraceLevelsPtr& traceLevels,
            const std::string& serviceName);

    void add(const FlushablePtr& flushable);
    void remove(const FlushablePtr& flushable);
    // Blocks until the flush thread has ended. REQUIRES: not called from
    // the flush thread itself, and at most once.
    void stop();

    // The interval between passes, in milliseconds.
    std::int32_t timeout() const { return thread_->timeout(); }

private:
    const FlusherThreadPtr thread_;
};
using FlusherPtr = ZulUtil::Handle<Flusher>;

}  // namespace Corvane
