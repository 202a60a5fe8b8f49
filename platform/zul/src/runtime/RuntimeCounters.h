#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ZulInternal {

// The counters behind Zul::runtimeStats, one set per Instance. The counting
// calls are relaxed atomic adds, made on the reactor's and the dispatch
// threads without a lock. Any thread.
class RuntimeCounters {
public:
    void connectionOpened() noexcept {
        open_.fetch_add(1, std::memory_order_relaxed);
        total_.fetch_add(1, std::memory_order_relaxed);
    }
    void connectionClosed() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }
    void received(std::size_t bytes) noexcept { add(bytesIn_, bytes); }
    void sent(std::size_t bytes) noexcept { add(bytesOut_, bytes); }
    void messageIn() noexcept { add(messagesIn_, 1); }
    void messageOut() noexcept { add(messagesOut_, 1); }
    void messagesOut(std::size_t n) noexcept { add(messagesOut_, n); }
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
    std::int64_t bytesIn() const noexcept { return bytesIn_.load(std::memory_order_relaxed); }
    std::int64_t bytesOut() const noexcept { return bytesOut_.load(std::memory_order_relaxed); }
    std::int64_t messagesIn() const noexcept { return messagesIn_.load(std::memory_order_relaxed); }
    std::int64_t messagesOut() const noexcept { return messagesOut_.load(std::memory_order_relaxed); }
    std::int64_t datagramsDropped() const noexcept { return datagramsDropped_.load(std::memory_order_relaxed); }
    std::int64_t datagramsLost() const noexcept { return datagramsLost_.load(std::memory_order_relaxed); }
    std::int64_t onewaysUnsent() const noexcept { return onewaysUnsent_.load(std::memory_order_relaxed); }
    std::int64_t dispatchMicros() const noexcept { return dispatchMicros_.load(std::memory_order_relaxed); }
    std::int64_t requestsUndecodable() const noexcept { return requestsUndecodable_.load(std::memory_order_relaxed); }
    // The CPU time of the I/O threads, the ended ones included.
    std::int64_t ioMicros() const;

private:
    template <typename T>
    static void add(std::atomic<std::int64_t>& counter, T n) noexcept {
        counter.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    }

    std::atomic<std::int64_t> open_{0};
    std::atomic<std::int64_t> total_{0};
    std::atomic<std::int64_t> bytesIn_{0};
    std::atomic<std::int64_t> bytesOut_{0};
    std::atomic<std::int64_t> messagesIn_{0};
    std::atomic<std::int64_t> messagesOut_{0};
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
