/*
 * Checks the caller's right on the topic first, when there are access rules, and then hands the
 * request to the topic found by the manager, so the work itself is done there.
 */
#include "RetentionI.h"

namespace Corvane {

RetentionI::RetentionI(const TopicManagerIPtr& manager, const AccessControlPtr& access)
    : manager_(manager), access_(access) {}

void RetentionI::setRetention(const std::string& topic, const RetentionSetting& setting, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Admin, topic, current);
    manager_->findTopic(topic)->setRetention(setting, current);
}

void RetentionI::clearRetention(const std::string& topic, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Admin, topic, current);
    // Clearing is setting a default-made RetentionSetting, so both take the same path in the
    // topic.
    manager_->findTopic(topic)->setRetention(RetentionSetting{}, current);
}

RetentionState RetentionI::getRetention(const std::string& topic, const Zul::Current& current) const {
    if (access_) access_->check(AccessControl::Any, topic, current);
    RetentionState state;
    // False means there is nothing to report, so the blank state is never returned.
    if (!manager_->findTopic(topic)->describeRetention(state)) throw NoSuchTopic(topic);
    return state;
}

RetentionStateSeq RetentionI::getAllRetention(const Zul::Current& current) const {
    RetentionStateSeq all = manager_->retentionStates();
    if (!access_) return all;
    RetentionStateSeq allowed;
    for (RetentionState& state : all) {
        // A refusal only leaves the topic out; the rest are still listed.
        if (access_->allows(AccessControl::Any, state.name, current)) allowed.push_back(std::move(state));
    }
    return allowed;
}

}  // namespace Corvane
