#include "Stats.h"

#include <Zul/Logger.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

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
        // Leaves the switch for the final return, which also gives a value outside the enum a
        // valid counter.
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
void addUp(TopicStats::Deliveries& to, const SubscriberStats& member) {
    const std::int64_t viaLinks = member.forwardedCount();
    to.delivered += member.deliveredCount() - viaLinks;
    to.forwarded += viaLinks;
    to.filtered += member.filteredCount();
}
}  // namespace

void TopicStats::leave(const SubscriberStats* member) {
    ZulUtil::Mutex::Lock sync(membersMutex_);
    auto p = std::find(members_.begin(), members_.end(), member);
    if (p == members_.end()) return;
    addUp(left_, *member);
    *p = members_.back();
    members_.pop_back();
}

TopicStats::Deliveries TopicStats::deliveries() const {
    ZulUtil::Mutex::Lock sync(membersMutex_);
    Deliveries total = left_;
    for (const SubscriberStats* m : members_) addUp(total, *m);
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

SubscriberStats::SubscriberStats(bool link)
    : tally_(new DeliveryTally), link_(link ? std::make_unique<LinkCounts>() : nullptr) {}

SubscriberStats::~SubscriberStats() {
    if (tally_->topic_) tally_->topic_->leave(this);
    forgetFailure();
}

void SubscriberStats::attach(const TopicStatsPtr& topic) {
    if (tally_->topic_ || !topic) return;
    tally_->topic_ = topic;
    topic->enter(this);
}

void SubscriberStats::delivered(bool link) noexcept {
    delivered_.add();
    if (link) link_->forwarded.add();
}

void SubscriberStats::filtered() noexcept { link_->filtered.add(); }

void SubscriberStats::dropped(DropReason reason, std::uint64_t n) noexcept {
    dropped_.add(n);
    if (tally_->topic_) tally_->topic_->dropped(reason).add(n);
}

namespace {
// The last failure of each subscriber that has one, and its time.
struct Failure {
    std::string text;
    std::int64_t time;
};
// Guards every subscriber's last failure. Innermost: nothing else is
// locked while it is held.
ZulUtil::Mutex& failureMutex() {
    static ZulUtil::Mutex mutex;
    return mutex;
}
// Guarded by failureMutex(); never destroyed, as subscribers may end while
// the process does.
std::unordered_map<const SubscriberStats*, Failure>& failures() {
    static auto* table = new std::unordered_map<const SubscriberStats*, Failure>;
    return *table;
}
}  // namespace

void SubscriberStats::failed(const std::string& text) {
    Failure failure{Zul::oneLine(text), wallClockMillis()};
    ZulUtil::Mutex::Lock sync(failureMutex());
    std::swap(failures()[this], failure);  // the one it replaces goes after the lock
}

void SubscriberStats::forgetFailure() noexcept {
    ZulUtil::Mutex::Lock sync(failureMutex());
    failures().erase(this);
}

std::string SubscriberStats::lastFailure(std::int64_t& time) const {
    ZulUtil::Mutex::Lock sync(failureMutex());
    auto p = failures().find(this);
    time = p == failures().end() ? 0 : p->second.time;
    return p == failures().end() ? std::string() : p->second.text;
}

}  // namespace Corvane
