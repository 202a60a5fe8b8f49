#pragma once

#include "TraceLevels.h"

#include <ZulUtil/Handle.h>
#include <ZulUtil/Monitor.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>
#include <ZulUtil/Thread.h>

#include <list>

namespace Corvane {

class LinkProxy;
using LinkProxyPtr = ZulUtil::Handle<LinkProxy>;

// The thread that asks the downstream objects of links in an outage, every
// retry interval, whether they answer again. It only starts asynchronous
// checks (LinkProxy::check), so it never waits for a peer. A link leaves
// the list when its outage ends, or when nothing but this list uses it any
// more. Made and stopped by the topic manager, like the flusher.
//
// Threads: add from any thread (with no lock of the service held: it is
// called by a link proxy outside its own mutex); the thread itself calls
// LinkProxy::check with the monitor's mutex released.
class LinkMonitor : public ZulUtil::Thread, public ZulUtil::Monitor<ZulUtil::Mutex> {
public:
    LinkMonitor(const TraceLevelsPtr& traceLevels, int retryIntervalMs);

    // Starts checking `link` on every interval until its outage ends.
    void add(const LinkProxyPtr& link);
    // Ends the thread and releases every link; returns after the join.
    void stop();

    void run() override;

private:
    const TraceLevelsPtr traceLevels_;
    const int retryIntervalMs_;
    std::list<LinkProxyPtr> links_;
    bool destroyed_ = false;
};
using LinkMonitorPtr = ZulUtil::Handle<LinkMonitor>;

}  // namespace Corvane
