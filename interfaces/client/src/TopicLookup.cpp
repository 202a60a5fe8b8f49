#include <Corvane/TopicLookup.h>

namespace Corvane {

TopicPrx retrieveOrCreateTopic(const TopicManagerPrx& manager, const std::string& name) {
    // Bounded: another client may create and destroy the topic between the
    // two calls, but not for ever.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        try {
            return manager->retrieveTopic(name);
        } catch (const NoSuchTopic&) {
            try {
                return manager->createTopic(name);
            } catch (const TopicExists&) {
                if (attempt == kAttempts) return manager->retrieveTopic(name);
            }
        }
    }
}

}  // namespace Corvane
