#include "Stats.h"

#include <Zul/Logger.h>

#include <chrono>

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

void SubscriberStats::attach(const TopicStatsPtr& topic) { topic_ = topic; }

void SubscriberStats::delivered(bool link) noexcept {
    delivered_.add();
    if (topic_) (link ? topic_->forwarded : topic_->delivered).add();
}

void SubscriberStats::filtered() noexcept {
    filtered_.add();
    if (topic_) topic_->filtered.add();
}

void SubscriberStats::dropped(DropReason reason, std::uint64_t n) noexcept {
    dropped_.add(n);
    if (topic_) topic_->dropped(reason).add(n);
}

void SubscriberStats::failed(const std::string& text) {
    std::string line = Zul::oneLine(text);
    std::int64_t now = wallClockMillis();
    ZulUtil::Mutex::Lock sync(mutex_);
    lastFailure_ = std::move(line);
    lastFailureTime_ = now;
}

std::string SubscriberStats::lastFailure(std::int64_t& time) const {
    ZulUtil::Mutex::Lock sync(mutex_);
    time = lastFailureTime_;
    return lastFailure_;
}

void LinkOutage::begin() noexcept {
    std::int64_t expected = 0;
    since_.compare_exchange_strong(expected, wallClockMillis(), std::memory_order_relaxed);
}

void LinkOutage::end() noexcept {
    if (since_.load(std::memory_order_relaxed) != 0) since_.store(0, std::memory_order_relaxed);
}

}  // namespace Corvane
