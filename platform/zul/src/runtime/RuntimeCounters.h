#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ZulInternal {

// The counters behind Zul::runtimeStats, one set per Instance. The counting
// calls are relaxed atomic adds, made on the reactor's and the dispatch
// threads without a lock. The byte and message counters, counted for every
// request by whichever thread reads or writes it, are kept in stripes of
// their own cache line, one per thread as far as they go, so that the
// threads of a fan-out do not contend for one line; reading sums them.
// Any thread.
class RuntimeCounters {
public:
    void connectionOpened() noexcept {
        open_.fetch_add(1, std::memory_order_relaxed);
        total_.fetch_add(1, std::memory_order_relaxed);
    }
    void connectionClosed() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }
    void received(std::size_t bytes) noexcept { add(stripe().bytesIn, bytes); }
    void sent(std::size_t bytes) noexcept { add(stripe().bytesOut, bytes); }
    void messageIn(std::uint32_t n = 1) noexcept { add(stripe().messagesIn, n); }
    void messageOut() noexcept { add(stripe().messagesOut, 1); }
    void messagesOut(std::size_t n) noexcept { add(stripe().messagesOut, n); }
    void datagramDropped() noexcept { add(datagramsDropped_, 1); }
    void onewaysUnsent(std::int64_t n) noexcept { add(onewaysUnsent_, n); }
    void datagramsLost(std::uint32_t n) noexcept { add(datagramsLost_, n); }
    void dispatchBusy(std::int64_t micros) noexcept { add(dispatchMicros_, micros); }
    void requestUndecodable() noexcept { add(requestsUndecodable_, 1); }

    // Called by each I/O thread when it starts and when it ends, so that
    // its CPU time counts while it runs and after.
    void ioThreadStarted();
    void ioThreadEnded();

    std::int64_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
    std::int64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
    std::int64_t bytesIn() const noexcept { return sum(&Stripe::bytesIn); }
    std::int64_t bytesOut() const noexcept { return sum(&Stripe::bytesOut); }
    std::int64_t messagesIn() const noexcept { return sum(&Stripe::messagesIn); }
    std::int64_t messagesOut() const noexcept { return sum(&Stripe::messagesOut); }
    std::int64_t datagramsDropped() const noexcept { return datagramsDropped_.load(std::memory_order_relaxed); }
    std::int64_t datagramsLost() const noexcept { return datagramsLost_.load(std::memory_order_relaxed); }
    std::int64_t onewaysUnsent() const noexcept { return onewaysUnsent_.load(std::memory_order_relaxed); }
    std::int64_t dispatchMicros() const noexcept { return dispatchMicros_.load(std::memory_order_relaxed); }
    std::int64_t requestsUndecodable() const noexcept { return requestsUndecodable_.load(std::memory_order_relaxed); }
    // The CPU time of the I/O threads, the ended ones included.
    std::int64_t ioMicros() const;

private:
    struct alignas(64) Stripe {
        std::atomic<std::int64_t> bytesIn{0};
        std::atomic<std::int64_t> bytesOut{0};
        std::atomic<std::int64_t> messagesIn{0};
        std::atomic<std::int64_t> messagesOut{0};
    };
    // Enough for the threads of a process to have one each (reactors and
    // dispatch threads, sized from the processors, and the program's own):
    // two threads that share one count into one line.
    static constexpr std::size_t kStripes = 64;

    // The calling thread's stripe: threads take them in turn as they first
    // count.
    Stripe& stripe() noexcept;
    std::int64_t sum(std::atomic<std::int64_t> Stripe::*counter) const noexcept {
        std::int64_t total = 0;
        for (const Stripe& s : stripes_) total += (s.*counter).load(std::memory_order_relaxed);
        return total;
    }

    template <typename T>
    static void add(std::atomic<std::int64_t>& counter, T n) noexcept {
        counter.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    }

    std::atomic<std::int64_t> open_{0};
    std::atomic<std::int64_t> total_{0};
    Stripe stripes_[kStripes];
    std::atomic<std::int64_t> datagramsDropped_{0};
    std::atomic<std::int64_t> datagramsLost_{0};
    std::atomic<std::int64_t> onewaysUnsent_{0};
    std::atomic<std::int64_t> dispatchMicros_{0};
    std::atomic<std::int64_t> requestsUndecodable_{0};

    mutable std::mutex ioMutex_;  // guards the two below
    std::vector<clockid_t> ioClocks_;
    std::int64_t endedIoMicros_ = 0;
};

}  // namespace ZulInternal
