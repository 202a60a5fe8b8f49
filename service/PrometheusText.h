#pragma once

#include <Corvane/Metrics.h>
#include <Corvane/Retention.h>

#include <string>
#include <string_view>

namespace Corvane {

// The service's counters in the Prometheus text exposition format (version
// 0.0.4), as /metrics serves them: a "# HELP" and a "# TYPE" line for each
// metric family, then its samples, one per line. Names follow Prometheus
// conventions (corvane_ prefix, _total for counters, base units: seconds and
// bytes); label values are escaped. docs/operations.md lists every family.
// Stateless; any thread.
// `retention` holds the topics that retain events.
std::string prometheusText(const ProcessMetrics& process, const TopicMetricsSeq& topics,
                           const RetentionStateSeq& retention = {});

// A label value as the format writes it between its quotes: '\' as "\\",
// '"' as "\"" and a newline as "\n"; every other byte as it is.
std::string escapeLabelValue(std::string_view value);

}  // namespace Corvane
