#pragma once

#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace ZulInternal {

// Counts the reads of one reader (a connection or a datagram endpoint) whose
// dispatch gave other reactors tasks that have not all run yet, and holds
// the reader back while Zul.Connection.HandOverPending of them wait: a
// reader cannot pile up work for a busy reactor, and no thread waits for
// one. A read counts once however many reactors its tasks went to
// (HandOverRead), so a read fanned out over every reactor holds the
// reader no sooner than one handed to a single reactor. The count and the
// "reading is held" mark share one word, so that the task that brings the
// count below the bound and the reader that decides to hold agree on who
// resumes: exactly one of them does. Any thread.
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

// The tasks that the dispatch of one read gave other reactors, counted as
// one on the reader's gate: `done` (the reader's handOverDone) runs once
// the read's dispatch has ended and the last of its tasks has run. Any
// thread.
class HandOverRead : public ZulUtil::Shared {
public:
    explicit HandOverRead(std::function<void()> done) : done_(std::move(done)) {}

    void taskPosted() noexcept { pending_.fetch_add(1, std::memory_order_relaxed); }
    // A task of the read has run, or the read's dispatch has ended.
    void finished() {
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_();
    }

private:
    std::atomic<std::uint32_t> pending_{1};  // the read's dispatch, until it ends
    const std::function<void()> done_;
};
using HandOverReadPtr = ZulUtil::Handle<HandOverRead>;

// Around the dispatch of one read, on the reading thread: the tasks that
// it gives other reactors (Instance::postToReactor) make one HandOverRead,
// which starts with the first of them. Scopes nest (the inner one is the
// current read's).
class HandOverReadScope {
public:
    HandOverReadScope() noexcept;
    ~HandOverReadScope();
    HandOverReadScope(const HandOverReadScope&) = delete;
    HandOverReadScope& operator=(const HandOverReadScope&) = delete;

    // The innermost scope of this thread; null outside every scope.
    static HandOverReadScope* current() noexcept;
    // The read's hand-overs so far; null until its first task.
    HandOverReadPtr& read() noexcept { return read_; }

private:
    HandOverReadScope* const outer_;
    HandOverReadPtr read_;
};

}  // namespace ZulInternal
