/*
 * Collects the requests a subscriber object receives and checks them by the numbers in their
 * payloads. Dispatching threads append to one mutex-guarded list and signal a condition variable,
 * on which test threads wait with a timeout. makePayload and readPayload share one byte layout,
 * which checkOncePerPublisherInOrder relies on to judge a copy of the list.
 */
#include "e2e/CountingSubscriber.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

namespace CorvaneE2E {

bool CountingSubscriber::zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq&, const Zul::Current& current) {
    // The time is read before the lock is taken, so with concurrent requests the list order may
    // differ from the order of the times.
    ReceivedEvent event{current.operation, current.mode, inParams, current.ctx, std::chrono::steady_clock::now()};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Wakes all waiters, since each may wait for a different count or match.
    arrived_.notify_all();
    return true;
}

std::size_t CountingSubscriber::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::vector<ReceivedEvent> CountingSubscriber::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

bool CountingSubscriber::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

bool CountingSubscriber::waitFor(const std::function<bool(const ReceivedEvent&)>& match, std::size_t n,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // `match` runs with the mutex held, over the whole list at each check, so it must not call
    // this object's methods: the mutex is not recursive.
    return arrived_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), match)) >= n;
    });
}

bool CountingSubscriber::waitForOperation(const std::string& op, std::size_t n,
                                          std::chrono::milliseconds timeout) const {
    return waitFor([&](const ReceivedEvent& e) { return e.op == op; }, n, timeout);
}

Zul::ByteSeq makePayload(std::uint32_t publisher, std::uint32_t sequence, std::size_t size) {
    // A size below 8 is raised to 8, so both numbers fit.
    Zul::ByteSeq data(std::max<std::size_t>(size, 8));
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<Zul::Byte>(publisher >> (8 * i));
        // Lowest byte first: sequence 258 is stored as 2, 1, 0, 0.
        data[4 + i] = static_cast<Zul::Byte>(sequence >> (8 * i));
    }
    for (std::size_t i = 8; i < data.size(); ++i) data[i] = static_cast<Zul::Byte>(i * 7 + sequence);
    return data;
}

std::pair<std::uint32_t, std::uint32_t> readPayload(const Zul::ByteSeq& data) {
    if (data.size() < 8) {
        throw std::runtime_error("event payload of " + std::to_string(data.size()) +
                                 " bytes is too short to carry publisher and sequence");
    }
    std::uint32_t publisher = 0;
    std::uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i) {
        publisher |= static_cast<std::uint32_t>(data[i]) << (8 * i);
        sequence |= static_cast<std::uint32_t>(data[4 + i]) << (8 * i);
    }
    return {publisher, sequence};
}

std::string checkOncePerPublisherInOrder(const std::vector<ReceivedEvent>& events, std::uint32_t publishers,
                                         std::uint32_t perPublisher) {
    std::ostringstream problems;
    std::map<std::uint32_t, std::int64_t> last;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
    for (const auto& e : events) {
        auto [p, s] = readPayload(e.data);
        // Comparing with 2 reports a repeated event once, however many copies came.
        if (++seen[{p, s}] == 2) problems << "publisher " << p << " event " << s << " twice; ";
        auto it = last.find(p);
        if (it != last.end() && static_cast<std::int64_t>(s) <= it->second) {
            problems << "publisher " << p << " event " << s << " after " << it->second << "; ";
        }
        // Holds the latest number, not the highest: 5, 1, 2 reports only the 1.
        last[p] = s;
    }
    std::size_t missing = 0;
    for (std::uint32_t p = 0; p < publishers; ++p) {
        for (std::uint32_t s = 0; s < perPublisher; ++s) missing += seen.count({p, s}) == 0;
    }
    if (missing != 0) problems << missing << " events missing; ";
    // Expected pairs are either seen or missing, so a surplus means pairs outside the range: with
    // 1 x 3 expected and 0, 1, 7 seen, 3 + 1 missing exceeds 3.
    if (seen.size() + missing > static_cast<std::size_t>(publishers) * perPublisher) {
        problems << "events nobody published; ";
    }
    return problems.str();
}

}  // namespace CorvaneE2E
