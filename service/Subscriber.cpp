/*
 * Keeps the state of a subscriber and reports on it. Readers load state_ without a lock, while
 * changes are made and traced under mutex_: setStateAndTrace takes that lock itself, and
 * failLocked relies on its caller to hold it. Both call id() with mutex_ held.
 */
#include "Subscriber.h"

#include <Zul/Logger.h>

namespace Corvane {

Subscriber::Subscriber(const TraceLevelsPtr& traceLevels, bool link) : traceLevels_(traceLevels), stats_(link) {}

bool Subscriber::inactive() const { return state_.load(std::memory_order_acquire) != SubscriberState::Active; }

bool Subscriber::error() const { return state_.load(std::memory_order_acquire) == SubscriberState::Error; }

namespace {
// TopicSubscribers::describe sorts subscribers by comparing this text with "active" and "error"
// and counts the rest as ended, so a changed word here changes its totals.
const char* stateName(SubscriberState state) {
    switch (state) {
        case SubscriberState::Active:
            return "active";
        case SubscriberState::Error:
            return "error";
        case SubscriberState::Unsubscribed:
            return "unsubscribed";
        case SubscriberState::Replaced:
            break;
    }
    return "replaced";
}
}  // namespace

void Subscriber::describe(SubscriberMetrics& out) const {
    out.identity = Zul::identityToString(id());
    {
        // Waits for a state change in progress to finish its trace line. The counters are read
        // after the lock is released, so they may be slightly newer than the state.
        ZulUtil::SmallMutex::Lock sync(mutex_);
        out.state = stateName(state_);
    }
    out.delivered = stats_.deliveredCount();
    out.dropped = stats_.droppedCount();
    out.lastFailure = stats_.lastFailure(out.lastFailureTime);
}

void Subscriber::setStateAndTrace(SubscriberState state, const char* text) {
    ZulUtil::SmallMutex::Lock sync(mutex_);
    state_ = state;
    if (traceLevels_->subscriberLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
        out << text << id();
    }
}

void Subscriber::failLocked(const char* what, const std::string& failure) {
    state_ = SubscriberState::Error;
    if (traceLevels_->subscriberLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
        out << id() << ": " << what << ": " << failure;
    }
    Zul::Warning out(traceLevels_->logger);
    out << "subscriber " << Zul::identityToString(id()) << " is dropped: " << failure;
}

}  // namespace Corvane
