#include "Subscriber.h"

#include <Zul/Logger.h>

namespace Corvane {

Subscriber::Subscriber(const TraceLevelsPtr& traceLevels, const Zul::Identity& identity)
    : traceLevels_(traceLevels), identity_(identity) {}

bool Subscriber::inactive() const {
    ZulUtil::Mutex::Lock sync(mutex_);
    return state_ != SubscriberState::Active;
}

bool Subscriber::error() const {
    ZulUtil::Mutex::Lock sync(mutex_);
    return state_ == SubscriberState::Error;
}

void Subscriber::setStateAndTrace(SubscriberState state, const char* text) {
    ZulUtil::Mutex::Lock sync(mutex_);
    state_ = state;
    if (traceLevels_->subscriberLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
        out << text << identity_;
    }
}

}  // namespace Corvane
