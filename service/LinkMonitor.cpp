/*
 * Runs one thread that goes round the registered links and lets each check its downstream object.
 * A round copies the list under the mutex and calls the links without it; their answers, or a
 * wake() meanwhile, decide whether the next wait is timed or open-ended.
 */
#include "LinkMonitor.h"

#include <algorithm>
#include <chrono>

#include "LinkProxy.h"

namespace Corvane {

LinkMonitor::LinkMonitor(const TraceLevelsPtr& traceLevels, int retryIntervalMs)
    : traceLevels_(traceLevels), retryIntervalMs_(retryIntervalMs) {}

void LinkMonitor::add(const LinkProxyPtr& link) {
    ZulUtil::Mutex::Lock sync(mutex_);
    if (destroyed_) return;
    links_.push_back(link);
}

void LinkMonitor::remove(const LinkProxyPtr& link) {
    LinkProxyPtr released;  // ended after the lock
    ZulUtil::Mutex::Lock sync(mutex_);
    auto p = std::find_if(links_.begin(), links_.end(), [&](const LinkProxyPtr& l) { return l.get() == link.get(); });
    if (p == links_.end()) return;
    released = std::move(*p);
    links_.erase(p);
}

void LinkMonitor::wake() {
    ZulUtil::Mutex::Lock sync(mutex_);
    if (active_) return;
    active_ = true;
    changed_.notifyOne();
}

void LinkMonitor::stop() {
    {
        ZulUtil::Mutex::Lock sync(mutex_);
        destroyed_ = true;
        changed_.notifyOne();
    }
    // Joined outside the block above, since the thread needs the mutex to leave its wait and
    // finish.
    join();
}

void LinkMonitor::run() {
    std::vector<LinkProxyPtr> due;
    ZulUtil::Mutex::Lock sync(mutex_);
    while (!destroyed_) {
        if (active_) {
            // An interval of 2000 ms gives a wait of 500 ms; below 40 ms the floor of 10 ms
            // applies.
            changed_.waitFor(sync, std::chrono::milliseconds(std::max(retryIntervalMs_ / 4, 10)));
        } else {
            changed_.wait(sync);
        }
        if (destroyed_) break;
        // Set again below by a link that still has something to ask, or by
        // wake() meanwhile.
        active_ = false;
        due = links_;
        sync.unlock();
        bool asking = false;
        // check() stands left of the || so that it runs for every link, even after one has
        // returned true.
        for (const LinkProxyPtr& link : due) asking = link->check() || asking;
        due.clear();  // a proxy's end takes no lock of the monitor
        sync.lock();
        // Only ever raised here: storing `asking` itself would erase a wake() that came during the
        // round.
        if (asking) active_ = true;
    }
    std::vector<LinkProxyPtr> released;
    released.swap(links_);
    sync.unlock();
}

}  // namespace Corvane
