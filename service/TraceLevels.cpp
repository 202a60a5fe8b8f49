#include "TraceLevels.h"

namespace Corvane {

namespace {
int readLevel(const Zul::PropertiesPtr& properties, const std::string& keyBase, const std::string& category) {
    return properties->getIntProperty(keyBase + category);
}
}  // namespace

// The members are initialised in declaration order, which is the order in
// which the levels are read: TopicManager, Topic, Flush, Subscriber.
TraceLevels::TraceLevels(std::string name, const Zul::PropertiesPtr& properties, const Zul::LoggerPtr& logger_)
    : topicManagerLevel(readLevel(properties, name + ".Trace.", "TopicManager")),
      topicManagerCategory("TopicManager"),
      topicLevel(readLevel(properties, name + ".Trace.", "Topic")),
      topicCategory("Topic"),
      flushLevel(readLevel(properties, name + ".Trace.", "Flush")),
      flushCategory("Flush"),
      subscriberLevel(readLevel(properties, name + ".Trace.", "Subscriber")),
      subscriberCategory("Subscriber"),
      logger(logger_) {}

}  // namespace Corvane
