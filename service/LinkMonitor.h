#pragma once

#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>
#include <ZulUtil/Thread.h>

#include <vector>

#include "TraceLevels.h"

namespace Corvane {

class LinkProxy;
using LinkProxyPtr = ZulUtil::Handle<LinkProxy>;

// The thread that keeps asking the downstream objects of links: of a link
// in an outage whether it answers again, of a link that forwarded whether
// its forwards arrived. It wakes four times per retry interval and calls
// LinkProxy::check, which starts an asynchronous check when the link's
// last one is an interval old; it never waits for a peer. While no link has
// anything to ask it sleeps until one wakes it, so an idle service does no
// work here. Made and stopped by the subscriber factory, which also adds
// every link proxy it makes and removes it when it closes it.
//
// Threads: add, remove and wake from any thread (with no lock of the
// service held: a link proxy calls them outside its own mutex); the thread
// itself calls LinkProxy::check with mutex_ released.
class LinkMonitor : public ZulUtil::Thread {
public:
    LinkMonitor(const TraceLevelsPtr& traceLevels, int retryIntervalMs);

    void add(const LinkProxyPtr& link);
    void remove(const LinkProxyPtr& link);
    // A link has something to ask: the thread ticks until no link has.
    void wake();
    // Ends the thread and releases every link; returns after the join.
    void stop();

    void run() override;

private:
    const TraceLevelsPtr traceLevels_;
    const int retryIntervalMs_;
    ZulUtil::Mutex mutex_;
    ZulUtil::Condition changed_;  // woken, or stopped
    std::vector<LinkProxyPtr> links_ ZULUTIL_GUARDED_BY(mutex_);
    // Some link had something to ask, or woke the thread.
    bool active_ ZULUTIL_GUARDED_BY(mutex_) = false;
    bool destroyed_ ZULUTIL_GUARDED_BY(mutex_) = false;
};
using LinkMonitorPtr = ZulUtil::Handle<LinkMonitor>;

}  // namespace Corvane
