// The dispatch queue between a reader and the dispatch pool: when a reader
// must stop, when it goes on, and that a drain that is ending leaves
// nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/DispatchQueue.h"

namespace {

using ZulInternal::DispatchQueue;
using ZulInternal::IncomingRequest;

// A request numbered `seq` whose footprint is 128 + `params` bytes.
IncomingRequest request(std::int32_t seq, std::size_t params = 0) {
    IncomingRequest r;
    r.header.requestId = seq;
    r.header.paramsSize = params;
    return r;
}

std::vector<IncomingRequest> read(std::initializer_list<std::int32_t> seqs, std::size_t params = 0) {
    std::vector<IncomingRequest> requests;
    for (std::int32_t s : seqs) requests.push_back(request(s, params));
    return requests;
}

std::vector<std::int32_t> seqsOf(const std::vector<IncomingRequest>& batch) {
    std::vector<std::int32_t> seqs;
    for (const auto& r : batch) seqs.push_back(r.header.requestId);
    return seqs;
}

TEST(DispatchQueueTest, AReaderAboveTheBoundStopsAndGoesOnAsSoonAsTheDrainTakesTheQueue) {
    int resumed = 0;
    DispatchQueue queue(1000, [&] { ++resumed; });

    auto first = read({1, 2});  // 256 bytes: room to spare
    const DispatchQueue::Pushed a = queue.push(first);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(a.startDrain);
    EXPECT_TRUE(a.keepReading);

    auto second = read({3, 4, 5}, 200);  // 984 more: above the bound
    const DispatchQueue::Pushed b = queue.push(second);
    EXPECT_FALSE(b.startDrain);  // the drain started by the first push takes these too
    EXPECT_FALSE(b.keepReading);
    EXPECT_TRUE(queue.paused());

    // The drain takes everything; the reader goes on while the drain is
    // still busy with what it took.
    std::vector<IncomingRequest> batch;
    ASSERT_TRUE(queue.take(batch));
    EXPECT_EQ(seqsOf(batch), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(resumed, 1);
    EXPECT_FALSE(queue.paused());

    // What comes meanwhile waits for the running drain's next take.
    auto third = read({6});
    const DispatchQueue::Pushed c = queue.push(third);
    EXPECT_FALSE(c.startDrain);
    EXPECT_TRUE(c.keepReading);
    ASSERT_TRUE(queue.take(batch));
    EXPECT_EQ(seqsOf(batch), (std::vector<std::int32_t>{6}));
    EXPECT_EQ(resumed, 1);  // nobody was waiting

    // Nothing left: the drain ends, and the next push starts another.
    EXPECT_FALSE(queue.take(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(queue.idle());
    auto fourth = read({7});
    EXPECT_TRUE(queue.push(fourth).startDrain);
    EXPECT_FALSE(queue.idle());
}

TEST(DispatchQueueTest, ClearDropsWhatWaitsAndTheDrainEnds) {
    DispatchQueue queue(1000, [] {});
    auto requests = read({1, 2, 3});
    ASSERT_TRUE(queue.push(requests).startDrain);
    queue.clear();
    std::vector<IncomingRequest> batch;
    EXPECT_FALSE(queue.take(batch));
    EXPECT_TRUE(queue.idle());
}

// A reader and a drain on threads of their own, as a connection's strand
// and the dispatch pool run them: every request arrives once and in order,
// the reader stops whenever it is told to and is always let go again, and a
// drain is started exactly when none runs.
TEST(DispatchQueueTest, AFloodThroughAFullQueueArrivesOnceInOrderAndNoDrainOrReaderIsLost) {
    constexpr std::int32_t kRequests = 20000;
    constexpr std::size_t kBound = 4 * 1024;

    std::mutex mutex;
    std::condition_variable changed;
    bool resumeCalled = false;
    int drainsToStart = 0;
    bool readerDone = false;

    DispatchQueue queue(kBound, [&] {
        std::lock_guard lock(mutex);
        resumeCalled = true;
        changed.notify_all();
    });

    // Written by whichever pool thread runs the drain: two drains at once
    // would mix the order (and race, for TSan).
    std::vector<std::int32_t> dispatched;
    dispatched.reserve(kRequests);

    // The pool: two threads that run the drains they are asked to start.
    auto poolThread = [&] {
        std::vector<IncomingRequest> batch;
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return drainsToStart > 0 || readerDone; });
            if (drainsToStart == 0) return;  // the reader is done and nothing is left to start, or stuck
            --drainsToStart;
            lock.unlock();
            std::size_t batches = 0;
            while (queue.take(batch)) {
                for (const auto& r : batch) dispatched.push_back(r.header.requestId);
                // A servant that takes a while now and then, so that the
                // reader runs into the bound.
                if (++batches % 8 == 0) std::this_thread::yield();
            }
            lock.lock();
        }
    };
    std::thread pool[] = {std::thread(poolThread), std::thread(poolThread)};

    int stops = 0;
    int stuck = 0;
    std::int32_t next = 0;
    while (next < kRequests && stuck == 0) {
        std::vector<IncomingRequest> requests;
        const std::int32_t n = std::min<std::int32_t>(1 + next % 7, kRequests - next);
        for (std::int32_t k = 0; k < n; ++k) requests.push_back(request(next++, 64));
        const DispatchQueue::Pushed pushed = queue.push(requests);
        std::unique_lock lock(mutex);
        if (pushed.startDrain) {
            ++drainsToStart;
            changed.notify_all();
        }
        if (!pushed.keepReading) {
            ++stops;
            if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return resumeCalled; })) ++stuck;
            resumeCalled = false;
        }
    }
    {
        std::lock_guard lock(mutex);
        readerDone = true;
        changed.notify_all();
    }
    for (auto& t : pool) t.join();

    EXPECT_EQ(stuck, 0) << "the reader was never let go after a stop";
    EXPECT_GT(stops, 0) << "the flood never reached the bound";
    EXPECT_TRUE(queue.idle());
    ASSERT_EQ(dispatched.size(), static_cast<std::size_t>(kRequests));
    for (std::int32_t k = 0; k < kRequests; ++k) ASSERT_EQ(dispatched[k], k);
}

}  // namespace
