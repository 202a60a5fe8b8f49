#include "LinkMonitor.h"

#include "LinkProxy.h"

#include <ZulUtil/Time.h>

#include <algorithm>

namespace Corvane {

LinkMonitor::LinkMonitor(const TraceLevelsPtr& traceLevels, int retryIntervalMs)
    : traceLevels_(traceLevels), retryIntervalMs_(retryIntervalMs) {}

void LinkMonitor::add(const LinkProxyPtr& link) {
    Lock sync(*this);
    if (destroyed_) return;
    links_.push_back(link);
}

void LinkMonitor::remove(const LinkProxyPtr& link) {
    LinkProxyPtr released;  // ended after the lock
    Lock sync(*this);
    auto p = std::find_if(links_.begin(), links_.end(), [&](const LinkProxyPtr& l) { return l.get() == link.get(); });
    if (p == links_.end()) return;
    released = std::move(*p);
    links_.erase(p);
}

void LinkMonitor::wake() {
    Lock sync(*this);
    if (active_) return;
    active_ = true;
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
    Lock sync(*this);
    while (!destroyed_) {
        if (active_) {
            timedWait(ZulUtil::Time::milliSeconds(std::max(retryIntervalMs_ / 4, 10)));
        } else {
            wait();
        }
        if (destroyed_) break;
        // Set again below by a link that still has something to ask, or by
        // wake() meanwhile.
        active_ = false;
        due = links_;
        sync.release();
        bool asking = false;
        for (const LinkProxyPtr& link : due) asking = link->check() || asking;
        due.clear();  // a proxy's end takes no lock of the monitor
        sync.acquire();
        if (asking) active_ = true;
    }
    std::vector<LinkProxyPtr> released;
    released.swap(links_);
    sync.release();
}

}  // namespace Corvane
