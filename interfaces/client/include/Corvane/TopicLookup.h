#pragma once

// Finding a topic by name, made when it does not exist yet: what a
// publisher or subscriber that may come first does.

#include <Corvane/Corvane.h>
#include <Corvane/CorvaneClientExport.h>

#include <string>

namespace Corvane {

// The topic `name` of `manager`, created when it does not exist yet. A
// creation that races with another client's finds the topic that won.
// Raises what the manager raises, or NoSuchTopic when the topic is
// destroyed between the two calls again and again.
CORVANE_CLIENT_API TopicPrx retrieveOrCreateTopic(const TopicManagerPrx& manager, const std::string& name);

}  // namespace Corvane
