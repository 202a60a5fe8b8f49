#pragma once

#include <Corvane/Retention.h>

#include <string>

#include "AccessControl.h"
#include "TopicManagerI.h"

namespace Corvane {

// The servant of the retention object, registered beside the topic manager
// as N + "/Retention": sets, ends and reports the retention of topics
// (TopicI::setRetention, TopicI::describeRetention). Made by ServiceI.
// Threads: the topic adapter's dispatch threads, any number at once; it
// keeps no state of its own.
//
// With access rules, setting and ending a topic's retention needs the
// right to administer it, and reading it any right on it; getAllRetention
// lists the topics on which the client may do something.
class RetentionI : public Retention {
public:
    // `access` may be null: everything is allowed.
    RetentionI(const TopicManagerIPtr& manager, const AccessControlPtr& access);

    void setRetention(const std::string& topic, const RetentionSetting& setting, const Zul::Current& current) override;
    void clearRetention(const std::string& topic, const Zul::Current& current) override;
    RetentionState getRetention(const std::string& topic, const Zul::Current& current) const override;
    RetentionStateSeq getAllRetention(const Zul::Current& current) const override;

private:
    const TopicManagerIPtr manager_;
    const AccessControlPtr access_;
};

}  // namespace Corvane
