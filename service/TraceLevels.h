#pragma once

#include <Zul/Logger.h>
#include <Zul/Properties.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <string>

namespace Corvane {

// The service's four trace levels with their category texts and the logger
// that receives every trace line. Made once by the service's start and
// shared, read-only, by every component; immutable after construction, so
// any thread may read it without a lock.
//
// The levels are read from the properties <service>.Trace.TopicManager,
// .Topic, .Flush and .Subscriber (0 when unset). A component writes a line
// only when its category's level is above 0.
class TraceLevels : public ZulUtil::Shared {
public:
    TraceLevels(std::string name, const Zul::PropertiesPtr& properties, const Zul::LoggerPtr& logger);

    const int topicManagerLevel;
    const std::string topicManagerCategory;
    const int topicLevel;
    const std::string topicCategory;
    const int flushLevel;
    const std::string flushCategory;
    const int subscriberLevel;
    const std::string subscriberCategory;
    const Zul::LoggerPtr logger;
};
using TraceLevelsPtr = ZulUtil::Handle<TraceLevels>;

}  // namespace Corvane
