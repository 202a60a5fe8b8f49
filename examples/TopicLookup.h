#pragma once

// Finding the clock's topic: whoever comes first, the publisher or a
// subscriber, creates it.

#include <Corvane/Corvane.h>

#include <string>

namespace Clock {

// The topic `name` of `manager`, created when it does not exist yet. A
// creation that races with another client's finds the topic that won.
inline Corvane::TopicPrx retrieveOrCreateTopic(const Corvane::TopicManagerPrx& manager,
                                               const std::string& name) {
    try {
        return manager->retrieveTopic(name);
    } catch (const Corvane::NoSuchTopic&) {
        try {
            return manager->createTopic(name);
        } catch (const Corvane::TopicExists&) {
            return manager->retrieveTopic(name);
        }
    }
}

}  // namespace Clock
