#pragma once

#include <Corvane/Metrics.h>
#include <Zul/Communicator.h>

#include <cstdint>
#include <string>

#include "AccessControl.h"
#include "TopicManagerI.h"

namespace Corvane {

// The servant of the metrics object, registered beside the topic manager
// as N + "/Metrics": the counters of every topic (TopicManagerI::topicMetrics)
// and of the process (the runtime's counters and resident memory). Made by
// ServiceI. Threads: the topic adapter's dispatch threads, any number at
// once; it keeps no state of its own beyond the start time.
//
// With access rules, a client sees the topics on which it may do something
// (getTopic raises the denial for another), and the process's counters only
// when it may administer every topic (a rule for the pattern `*`).
class MetricsI : public Metrics {
public:
    // `access` may be null: everything is allowed.
    MetricsI(const Zul::CommunicatorPtr& communicator, const TopicManagerIPtr& manager, const AccessControlPtr& access);

    ProcessMetrics getProcessMetrics(const Zul::Current& current) const override;
    TopicMetricsSeq getTopicMetrics(const Zul::Current& current) const override;
    TopicMetrics getTopic(const std::string& name, const Zul::Current& current) const override;

    // What every topic that retains holds (for /metrics, which applies no
    // access rules).
    RetentionStateSeq retentionStates() const { return manager_->retentionStates(); }

private:
    const Zul::CommunicatorPtr communicator_;
    const TopicManagerIPtr manager_;
    const AccessControlPtr access_;
    const std::int64_t startTime_;
};
using MetricsIPtr = ZulUtil::Handle<MetricsI>;

// The resident memory of this process in bytes, from /proc/self/statm; 0
// when it cannot be read.
std::int64_t residentBytes();

}  // namespace Corvane
