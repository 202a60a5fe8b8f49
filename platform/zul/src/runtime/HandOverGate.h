#pragma once

#include <atomic>
#include <cstdint>

namespace ZulInternal {

// Counts the tasks that the dispatch of one reader's reads (a connection's
// or a datagram endpoint's) gave other reactors and have not run yet, and
// holds the reader back while Zul.Connection.HandOverPending of them wait:
// a reader cannot pile up work for a busy reactor, and no thread waits for
// one. The count and the "reading is held" mark share one word, so that the
// task that brings the count below the bound and the reader that decides to
// hold agree on who resumes: exactly one of them does. Any thread.
class HandOverGate {
public:
    void posted() noexcept { state_.fetch_add(1, std::memory_order_acq_rel); }

    // After a read was dispatched, on the reader's own thread: true when
    // reading must wait (done() then tells who brings the count down to
    // resume it); false when it may read on.
    bool hold(std::uint32_t max) noexcept {
        std::uint32_t s = state_.load(std::memory_order_acquire);
        while ((s & kCount) >= max) {
            if (state_.compare_exchange_weak(s, s | kHeld, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

    // A task has run: true when the caller must resume the held reading.
    bool done(std::uint32_t max) noexcept {
        std::uint32_t s = state_.load(std::memory_order_acquire);
        while (true) {
            std::uint32_t next = s - 1;
            const bool resume = (next & kHeld) != 0 && (next & kCount) < max;
            if (resume) next &= kCount;
            if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) return resume;
        }
    }

    // Whether reading waits for done() to resume it.
    bool holding() const noexcept { return (state_.load(std::memory_order_acquire) & kHeld) != 0; }

private:
    static constexpr std::uint32_t kHeld = 1u << 31;
    static constexpr std::uint32_t kCount = kHeld - 1;

    std::atomic<std::uint32_t> state_{0};
};

}  // namespace ZulInternal
