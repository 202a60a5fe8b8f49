#include "Stats.h"

#include <Zul/Logger.h>

#include <algorithm>
#include <chrono>

#include "Subscriber.h"

namespace Corvane {

Counter& TopicStats::dropped(DropReason reason) noexcept {
    switch (reason) {
        case DropReason::SubscriberFailed:
            return droppedFailed;
        case DropReason::QueueFull:
            return droppedQueueFull;
        case DropReason::LinkOutage:
            return droppedOutage;
        case DropReason::DownstreamGone:
            break;
    }
    return droppedGone;
}

std::int64_t wallClockMillis() noexcept {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void TopicStats::enter(const SubscriberStats* member) {
    ZulUtil::Mutex::Lock sync(membersMutex_);
    members_.push_back(member);
}

namespace {
void addUp(TopicStats::Deliveries& to, std::int64_t delivered, const PackedCounter& forwarded,
           const PackedCounter& filtered) {
    const std::int64_t viaLinks = forwarded.get();
    to.delivered += delivered - viaLinks;
    to.forwarded += viaLinks;
    to.filtered += filtered.get();
}
}  // namespace

void TopicStats::leave(const SubscriberStats* member) {
    ZulUtil::Mutex::Lock sync(membersMutex_);
    auto p = std::find(members_.begin(), members_.end(), member);
    if (p == members_.end()) return;
    addUp(left_, member->deliveredCount(), member->forwarded_, member->filtered_);
    *p = members_.back();
    members_.pop_back();
}

TopicStats::Deliveries TopicStats::deliveries() const {
    ZulUtil::Mutex::Lock sync(membersMutex_);
    Deliveries total = left_;
    for (const SubscriberStats* m : members_) addUp(total, m->deliveredCount(), m->forwarded_, m->filtered_);
    return total;
}

void DeliveryTally::lost(DropReason reason, std::uint64_t n) noexcept {
    lost_.add(n);
    if (topic_) topic_->dropped(reason).add(n);
}

namespace {
// Guards every tally's listener. Taken when a subscriber comes or goes and
// when a connection tells of events it lost; nothing else is locked while
// it is held.
ZulUtil::Mutex& listenerMutex() {
    static ZulUtil::Mutex mutex;
    return mutex;
}
}  // namespace

void DeliveryTally::setListener(Subscriber* listener) noexcept {
    ZulUtil::Mutex::Lock sync(listenerMutex());
    listener_ = listener;
}

void DeliveryTally::unsent(std::int64_t requests, const Zul::LocalException& reason) noexcept {
    const auto n = static_cast<std::uint64_t>(requests);
    unwritten_.add(n);
    lost(DropReason::SubscriberFailed, n);
    // Told without the lock: a listener that is being destroyed is left
    // alone (its count is already zero).
    ZulUtil::Handle<Subscriber> listener;
    {
        ZulUtil::Mutex::Lock sync(listenerMutex());
        if (listener_ && listener_->tryIncRef()) {
            listener = listener_;
            listener_->decRef();  // the handle holds it now
        }
    }
    if (listener) listener->deliveryLost(requests, reason);
}

SubscriberStats::SubscriberStats() : tally_(new DeliveryTally) {}

SubscriberStats::~SubscriberStats() {
    if (tally_->topic_) tally_->topic_->leave(this);
}

void SubscriberStats::attach(const TopicStatsPtr& topic) {
    if (tally_->topic_ || !topic) return;
    tally_->topic_ = topic;
    topic->enter(this);
}

void SubscriberStats::delivered(bool link) noexcept {
    delivered_.add();
    if (link) forwarded_.add();
}

void SubscriberStats::filtered() noexcept { filtered_.add(); }

void SubscriberStats::dropped(DropReason reason, std::uint64_t n) noexcept {
    dropped_.add(n);
    if (tally_->topic_) tally_->topic_->dropped(reason).add(n);
}

namespace {
// Guards every subscriber's last failure. Innermost: nothing else is
// locked while it is held.
ZulUtil::Mutex& failureMutex() {
    static ZulUtil::Mutex mutex;
    return mutex;
}
}  // namespace

void SubscriberStats::failed(const std::string& text) {
    auto failure = std::make_unique<const Failure>(Failure{Zul::oneLine(text), wallClockMillis()});
    {
        ZulUtil::Mutex::Lock sync(failureMutex());
        lastFailure_.swap(failure);
    }
    // the replaced failure goes after the lock
}

std::string SubscriberStats::lastFailure(std::int64_t& time) const {
    ZulUtil::Mutex::Lock sync(failureMutex());
    time = lastFailure_ ? lastFailure_->time : 0;
    return lastFailure_ ? lastFailure_->text : std::string();
}

}  // namespace Corvane
