/*
 * Checks links in an outage from one thread, until they recover or nobody else holds them. add()
 * lists a link once, by address; run() sorts the list under the monitor's mutex. The checks run
 * with the mutex released, so a slow one does not block add().
 */
#include "LinkMonitor.h"

#include "LinkProxy.h"

#include <Zul/Logger.h>
#include <ZulUtil/Time.h>

#include <vector>

namespace Corvane {

LinkMonitor::LinkMonitor(const TraceLevelsPtr& traceLevels, int retryIntervalMs)
    : traceLevels_(traceLevels), retryIntervalMs_(retryIntervalMs) {}

void LinkMonitor::add(const LinkProxyPtr& link) {
    Lock sync(*this);
    if (destroyed_) return;
    for (const LinkProxyPtr& l : links_) {
        if (l.get() == link.get()) return;
    }
    links_.push_back(link);
    // Also cuts a timed wait short, so links already listed may be checked early.
    notify();
}

void LinkMonitor::stop() {
    {
        Lock sync(*this);
        destroyed_ = true;
        notify();
    }
    join();
}

void LinkMonitor::run() {
    std::vector<LinkProxyPtr> due;
    std::list<LinkProxyPtr> released;
    Lock sync(*this);
    while (!destroyed_) {
        if (links_.empty()) {
            wait();
        } else {
            timedWait(ZulUtil::Time::milliSeconds(retryIntervalMs_));
        }
        if (destroyed_) break;
        for (auto p = links_.begin(); p != links_.end();) {
            auto next = std::next(p);
            // Only this list holds it: its links are gone.
            if ((*p)->refCount() == 1 || !(*p)->inOutage()) {
                released.splice(released.end(), links_, p);
            } else {
                due.push_back(*p);
            }
            p = next;
        }
        sync.release();
        released.clear();  // a proxy's end takes no lock of the monitor
        for (const LinkProxyPtr& link : due) link->check();
        // A handle left here would keep refCount() above 1 in the next pass and hide that the link
        // is otherwise unused.
        due.clear();
        sync.acquire();
    }
    links_.clear();
}

}  // namespace Corvane
