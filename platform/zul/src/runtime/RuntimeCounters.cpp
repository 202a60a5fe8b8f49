#include "runtime/RuntimeCounters.h"

#include <Zul/RuntimeStats.h>
#include <pthread.h>

#include <algorithm>

#include "runtime/Instance.h"

namespace ZulInternal {

namespace {

std::int64_t cpuMicros(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    // Whole microseconds, rounded down: 2 s and 5999 ns give 2000005.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

clockid_t ownClock() {
    clockid_t clock{};
    // This id names the calling thread's clock even when another thread reads it, as ioMicros
    // does.
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return CLOCK_THREAD_CPUTIME_ID;
    return clock;
}

}  // namespace

namespace {
std::atomic<std::size_t> nextStripe{0};
// The calling thread's stripe, kNoStripe until it first counts. Every
// request reads it: the initial-exec model makes that one load instead of
// a call into the dynamic loader (libzul is loaded with the program).
constexpr std::size_t kNoStripe = ~std::size_t{0};
[[gnu::tls_model("initial-exec")]] thread_local std::size_t tStripe = kNoStripe;
}  // namespace

RuntimeCounters::Stripe& RuntimeCounters::stripe() noexcept {
    std::size_t k = tStripe;
    if (k == kNoStripe) [[unlikely]] {
        k = nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
        tStripe = k;
    }
    return stripes_[k];
}

void RuntimeCounters::ioThreadStarted() {
    std::lock_guard lock(ioMutex_);
    ioClocks_.push_back(ownClock());
}

void RuntimeCounters::ioThreadEnded() {
    const clockid_t clock = ownClock();
    const std::int64_t used = cpuMicros(CLOCK_THREAD_CPUTIME_ID);
    // Adding the time and removing the clock under one lock keeps ioMicros from counting this
    // thread twice or missing it.
    std::lock_guard lock(ioMutex_);
    endedIoMicros_ += used;
    auto p = std::find(ioClocks_.begin(), ioClocks_.end(), clock);
    if (p != ioClocks_.end()) ioClocks_.erase(p);
}

std::int64_t RuntimeCounters::ioMicros() const {
    // A thread takes its clock out of the list before it ends, under the
    // mutex, so every clock read here belongs to a running thread.
    std::lock_guard lock(ioMutex_);
    std::int64_t sum = endedIoMicros_;
    for (clockid_t clock : ioClocks_) sum += cpuMicros(clock);
    return sum;
}

}  // namespace ZulInternal

namespace Zul {

RuntimeStats runtimeStats(const CommunicatorPtr& communicator) {
    const ZulInternal::RuntimeCounters& c = ZulInternal::instanceOf(communicator->instance())->counters();
    RuntimeStats stats;
    stats.connections = std::max<std::int64_t>(0, c.open());
    stats.connectionsTotal = c.total();
    stats.bytesIn = c.bytesIn();
    stats.bytesOut = c.bytesOut();
    stats.messagesIn = c.messagesIn();
    stats.messagesOut = c.messagesOut();
    stats.datagramsDropped = c.datagramsDropped();
    stats.datagramsLost = c.datagramsLost();
    stats.onewaysUnsent = c.onewaysUnsent();
    stats.dispatchBusyMicros = c.dispatchMicros();
    stats.ioBusyMicros = c.ioMicros();
    stats.requestsUndecodable = c.requestsUndecodable();
    return stats;
}

}  // namespace Zul
