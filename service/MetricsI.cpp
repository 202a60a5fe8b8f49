/*
 * Gathers the counters of the process and the topics on each call, from the runtime, /proc and the
 * topic manager. When there are access rules, they are applied here: two calls refuse a client
 * outright, while the topic list is filtered.
 */
#include "MetricsI.h"

#include <Zul/RuntimeStats.h>
#include <unistd.h>

#include <fstream>

#include "Stats.h"

namespace Corvane {

std::int64_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    // The first two fields count pages, total and resident; 2500 resident pages of 4096 bytes give
    // 10240000.
    if (!(in >> size >> resident)) return 0;
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * page : 0;
}

MetricsI::MetricsI(const Zul::CommunicatorPtr& communicator, const TopicManagerIPtr& manager,
                   const AccessControlPtr& access)
    : communicator_(communicator), manager_(manager), access_(access), startTime_(wallClockMillis()) {}

ProcessMetrics MetricsI::getProcessMetrics(const Zul::Current& current) const {
    if (access_) access_->check(AccessControl::Admin, "*", current);
    Zul::RuntimeStats runtime = Zul::runtimeStats(communicator_);
    ProcessMetrics m;
    m.startTime = startTime_;
    m.connections = runtime.connections;
    m.connectionsTotal = runtime.connectionsTotal;
    m.bytesIn = runtime.bytesIn;
    m.bytesOut = runtime.bytesOut;
    m.messagesIn = runtime.messagesIn;
    m.messagesOut = runtime.messagesOut;
    m.dispatchBusy = runtime.dispatchBusyMicros;
    m.ioBusy = runtime.ioBusyMicros;
    m.residentBytes = residentBytes();
    return m;
}

TopicMetricsSeq MetricsI::getTopicMetrics(const Zul::Current& current) const {
    TopicMetricsSeq all = manager_->topicMetrics();
    if (!access_) return all;
    TopicMetricsSeq visible;
    for (TopicMetrics& topic : all) {
        if (access_->allows(AccessControl::Any, topic.name, current)) {
            // Moving is fine because `all` is discarded afterwards; a topic the client may not use
            // is left out without an error.
            visible.push_back(std::move(topic));
        }
    }
    return visible;
}

TopicMetrics MetricsI::getTopic(const std::string& name, const Zul::Current& current) const {
    // Checked before the lookup, so a denial does not depend on whether the topic exists.
    if (access_) access_->check(AccessControl::Any, name, current);
    return manager_->topicMetrics(name);
}

}  // namespace Corvane
