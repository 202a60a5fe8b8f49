#pragma once

#include <Zul/Zul.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace CorvaneE2E {

// One request as a subscriber object received it.
struct ReceivedEvent {
    std::string op;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::ByteSeq data;
    Zul::Context ctx;
    std::chrono::steady_clock::time_point at;
};

// A subscriber object that takes any operation and keeps what it received,
// in arrival order. Its requests are dispatched on the middleware's threads
// while the test thread reads and waits; all methods are thread-safe.
class CountingSubscriber : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq& outParams, const Zul::Current& current) override;

    std::size_t count() const;
    std::vector<ReceivedEvent> events() const;

    // Blocks until at least `n` requests have arrived or the timeout passed;
    // true when they have.
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout) const;
    // Blocks until `n` requests that `match` accepts have arrived or the
    // timeout passed; true when they have. For a test that checks that
    // something did not arrive: wait for a later event of the same path,
    // which would have come after it.
    bool waitFor(const std::function<bool(const ReceivedEvent&)>& match, std::size_t n,
                 std::chrono::milliseconds timeout) const;
    // The same for requests of operation `op`.
    bool waitForOperation(const std::string& op, std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<ReceivedEvent> events_;
};
using CountingSubscriberPtr = ZulUtil::Handle<CountingSubscriber>;

// In-parameters that say who sent them: publisher number and sequence
// number (4 bytes each, little endian), then filler up to `size` bytes.
Zul::ByteSeq makePayload(std::uint32_t publisher, std::uint32_t sequence, std::size_t size = 64);
// The publisher and sequence numbers of a payload made by makePayload;
// raises std::runtime_error for a shorter payload.
std::pair<std::uint32_t, std::uint32_t> readPayload(const Zul::ByteSeq& data);

// Counts of each (publisher, sequence) among `events`, and whether every
// publisher's events came in increasing sequence order. Empty text when all
// of `publishers` x `perPublisher` came exactly once and in order,
// otherwise what is wrong.
std::string checkOncePerPublisherInOrder(const std::vector<ReceivedEvent>& events, std::uint32_t publishers,
                                         std::uint32_t perPublisher);

}  // namespace CorvaneE2E
