#pragma once

#include <Corvane/Subscriptions.h>

#include <string>

#include "TopicI.h"

namespace Corvane {

// The facet "subscriptions" of a topic's identity on the topic adapter:
// answers whether the topic delivers to a given subscriber, so that a
// client's Subscription notices a restarted service or a dropped
// subscription. Registered and removed with its topic by the topic manager;
// holds the topic.
//
// Threads: the topic adapter's dispatch threads; takes no topic lock.
class TopicSubscriptionsI : public TopicSubscriptions {
public:
    // The facet's name: topicPrx->zul_facet(kFacet).
    static constexpr const char* kFacet = "subscriptions";

    explicit TopicSubscriptionsI(const TopicIPtr& topic) : topic_(topic) {}

    bool isSubscribed(const Zul::ObjectPrx& subscriber, const Zul::Current& current) const override {
        return topic_->isSubscribed(subscriber, current);
    }

private:
    const TopicIPtr topic_;
};

}  // namespace Corvane
