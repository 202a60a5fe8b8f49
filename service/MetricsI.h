#pragma once

#include "TopicManagerI.h"

#include <Corvane/Metrics.h>
#include <Zul/Communicator.h>

#include <cstdint>
#include <string>

namespace Corvane {

// The servant of the metrics object, registered beside the topic manager
// as N + "/Metrics": the counters of every topic (TopicManagerI::topicMetrics)
// and of the process (the runtime's counters and resident memory). Made by
// ServiceI. Threads: the topic adapter's dispatch threads, any number at
// once; it keeps no state of its own beyond the start time.
class MetricsI : public Metrics {
public:
    MetricsI(const Zul::CommunicatorPtr& communicator, const TopicManagerIPtr& manager);

    ProcessMetrics getProcessMetrics(const Zul::Current& current) const override;
    TopicMetricsSeq getTopicMetrics(const Zul::Current& current) const override;
    TopicMetrics getTopic(const std::string& name, const Zul::Current& current) const override;

private:
    const Zul::CommunicatorPtr communicator_;
    const TopicManagerIPtr manager_;
    const std::int64_t startTime_;
};
using MetricsIPtr = ZulUtil::Handle<MetricsI>;

// The resident memory of this process in bytes, from /proc/self/statm; 0
// when it cannot be read.
std::int64_t residentBytes();

}  // namespace Corvane
