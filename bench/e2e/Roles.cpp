/*
 * Plays the two roles of a benchmark run and reports on standard output. A subscriber process
 * subscribes its objects, prints "ready", counts arrivals in one shared Tally until enough came or
 * time ran out, and prints "result" and, if asked, "latency". A publisher process connects its
 * threads first, releases them together and prints one "result" line. It writes the send time into
 * the first bytes of each event, from which the subscriber computes the latency. The coordinator
 * depends on the order of these lines and of their numbers.
 */
#include "Roles.h"

#include <Corvane/Corvane.h>
#include <Zul/Zul.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace CorvaneBench {

// Read in publisher and subscriber processes and subtracted across them; that works since
// steady_clock on Linux counts from one origin for the whole host.
long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Counts what arrives at all objects of a subscriber process; one shared
// instance, called on the communicator's dispatch threads.
class Tally {
public:
    explicit Tally(bool latency) : latency_(latency) {}

    void arrived(const Zul::ByteSeq& data) {
        const long long now = nowNs();
        long long expected = 0;
        // Succeeds just while first_ is still 0, so later arrivals leave the first time alone.
        first_.compare_exchange_strong(expected, now);
        // Stored before the count goes up: the quiet check of a datagram subscriber reads last()
        // once count() is above 0, and a last_ of 0 there would end its wait at once.
        last_.store(now);
        count_.fetch_add(1);
        if (latency_ && data.size() >= sizeof(long long)) {
            long long sent;
            std::memcpy(&sent, data.data(), sizeof sent);
            std::lock_guard<std::mutex> lock(mutex_);
            latencies_.push_back(now - sent);
        }
    }

    long count() const { return count_.load(); }
    long long first() const { return first_.load(); }
    long long last() const { return last_.load(); }
    std::vector<long long> latencies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return latencies_;
    }

private:
    const bool latency_;
    std::atomic<long> count_{0};
    std::atomic<long long> first_{0};
    std::atomic<long long> last_{0};
    mutable std::mutex mutex_;
    std::vector<long long> latencies_;
};

class BenchSubscriber : public Zul::Blobject {
public:
    explicit BenchSubscriber(Tally& tally) : tally_(tally) {}
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq&, const Zul::Current&) override {
        tally_.arrived(in);
        return true;
    }

private:
    Tally& tally_;
};

// A twoway ping of an object that does not exist behind `prx`'s endpoints:
// it opens the connection, and returns once every request sent before it on
// that connection was taken in. (A ping of the publisher object itself would
// be published as an event.)
void drain(const Zul::ObjectPrx& prx) {
    try {
        prx->zul_identity(Zul::Identity{"no-such-object", "bench"})->zul_twoway()->zul_ping();
    } catch (const Zul::ObjectNotExistException&) {
    }
}

Corvane::TopicPrx findTopic(const Zul::CommunicatorPtr& communicator, const RoleOptions& o) {
    auto manager = Corvane::TopicManagerPrx::checkedCast(communicator->stringToProxy(o.manager));
    if (!manager) throw std::runtime_error(o.manager + " is not a topic manager");
    return manager->retrieveTopic(o.topic);
}

// Needs ascending input. The index is rounded down: for 1,000 samples and p = 0.99 it is 0.99 *
// 999 = 989.01, so element 989. No samples give 0.
long long percentile(std::vector<long long>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

}  // namespace

int runSubscriberRole(const RoleOptions& o) {
    auto communicator = Zul::initialize();
    Tally tally(o.latency);
    std::vector<Zul::ObjectPrx> subscribed;
    // Datagram subscribers (QoS "datagram" or "batch-datagram") listen on
    // UDP only and may lose events: they stop waiting once nothing arrived
    // for `quietMs` after the first event.
    const bool datagram = o.qos.find("datagram") != std::string::npos;
    {
        auto topic = findTopic(communicator, o);
        Zul::ObjectAdapterPtr shared;
        for (int i = 0; i < o.objects; ++i) {
            // With --shared-adapter the first pass creates the adapter and later passes find it in
            // `shared`; otherwise `shared` stays null and each object gets a new one.
            Zul::ObjectAdapterPtr adapter = shared;
            if (!adapter) {
                adapter = communicator->createObjectAdapterWithEndpoints(
                    "Sub" + std::to_string(i), datagram ? "udp://127.0.0.1:0" : "tcp://127.0.0.1:0");
                adapter->activate();
                if (o.sharedAdapter) shared = adapter;
            }
            // Unique among all subscriber processes: a subscription of the
            // same identity would replace this one.
            auto prx = adapter->add(new BenchSubscriber(tally),
                                    Zul::Identity{"sub" + std::to_string(i), "bench-" + std::to_string(::getpid())});
            if (datagram) prx = prx->zul_datagram();
            // Datagram delivery comes from the proxy, not from this QoS: "datagram" subscribes as
            // oneway and "batch-datagram" as batch.
            topic->subscribe({{"reliability", o.qos == "batch-datagram" || o.qos == "batch" ? "batch" : "oneway"}},
                             prx);
            subscribed.push_back(prx);
        }
        // std::endl flushes, which matters as output to a pipe is not line buffered and the
        // coordinator waits for this line before it publishes.
        std::cout << "ready" << std::endl;

        const long want = o.expect * o.objects;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSeconds);
        while (tally.count() < want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (datagram && tally.count() > 0 && nowNs() - tally.last() > o.quietMs * 1000000LL) break;
        }
        std::cout << "result " << tally.count() << " " << tally.first() << " " << tally.last() << std::endl;
        if (o.latency) {
            auto all = tally.latencies();
            // The first tenth warms connections and caches up.
            std::vector<long long> kept(all.begin() + static_cast<long>(all.size() / 10), all.end());
            // Sorted after the cut, since the cut goes by arrival order: of 100,000 samples the
            // first 10,000 are dropped and 90,000 sorted.
            std::sort(kept.begin(), kept.end());
            std::cout << "latency " << kept.size() << " " << percentile(kept, 0.5) << " " << percentile(kept, 0.99)
                      << " " << percentile(kept, 0.999) << std::endl;
        }
        if (o.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
        for (const auto& prx : subscribed) {
            try {
                topic->unsubscribe(prx);
            } catch (const Zul::LocalException&) {
                break;  // the topic is gone already
            }
        }
    }
    // Must come before `tally` goes out of scope, as the subscriber objects hold a reference to
    // it.
    communicator->destroy();
    return 0;
}

int runPublisherRole(const RoleOptions& o) {
    std::latch setUp(o.publishers + 1);
    std::latch go(1);
    std::atomic<long> sent{0};
    std::atomic<long long> end{0};
    std::vector<std::string> errors(o.publishers);
    std::vector<std::thread> threads;
    for (int p = 0; p < o.publishers; ++p) {
        threads.emplace_back([&, p] {
            Zul::CommunicatorPtr communicator;
            // Tells whether this thread has counted `setUp` down; a thread that fails earlier does
            // it after the catch, or the main thread would wait forever.
            bool counted = false;
            try {
                communicator = Zul::initialize();
                auto publisher = findTopic(communicator, o)->getPublisher();
                const bool batch = o.form == "batch";
                auto pub = batch ? publisher->zul_batchOneway() : publisher->zul_oneway();
                drain(publisher);  // connect before the clock starts
                // Large enough for the time stamp even when --size is smaller than a long long.
                Zul::ByteSeq data(std::max<std::size_t>(o.size, sizeof(long long)), 0x5a);
                Zul::ByteSeq out;
                setUp.count_down();
                counted = true;
                go.wait();
                const double perThreadRate = o.rate > 0 ? double(o.rate) / o.publishers : 0;
                const auto start = std::chrono::steady_clock::now();
                for (long i = 0; i < o.events; ++i) {
                    // Due times are counted from the start, not from the previous event, so a late
                    // event does not delay the rest. At 20,000 events/s over 4 publishers, event
                    // 5,000 of a thread is due after 1 second.
                    if (perThreadRate > 0) {
                        std::this_thread::sleep_until(
                            start + std::chrono::nanoseconds(static_cast<long long>(1e9 * i / perThreadRate)));
                    }
                    const long long t = nowNs();
                    std::memcpy(data.data(), &t, sizeof t);
                    pub->zul_invoke("event", Zul::OperationMode::Normal, data, out);
                    // Flushes after 128 events: 1,000 events make 7 full batches, and the flush
                    // after the loop sends the last 104.
                    if (batch && i % 128 == 127) pub->zul_flushBatchRequests();
                }
                if (batch) pub->zul_flushBatchRequests();
                drain(publisher);  // every event before it was taken in
                // Reached after a successful drain, so a thread that failed adds nothing to `sent`
                // or `end`.
                sent.fetch_add(o.events);
                long long now = nowNs();
                long long prev = end.load();
                // Raises `end` to the latest finish among the threads; a failed exchange reloads
                // `prev`, and the loop stops once the stored time is not earlier.
                while (prev < now && !end.compare_exchange_weak(prev, now)) {
                }
            } catch (const std::exception& ex) {
                errors[p] = ex.what();
            }
            if (!counted) setUp.count_down();
            if (communicator) communicator->destroy();
        });
    }
    setUp.arrive_and_wait();
    // The clock starts once every thread has connected or failed.
    const long long start = nowNs();
    go.count_down();
    for (auto& t : threads) t.join();
    for (const auto& e : errors) {
        if (!e.empty()) std::cerr << "corvane-bench publisher: " << e << std::endl;
    }
    std::cout << "result " << start << " " << end.load() << " " << sent.load() << std::endl;
    return 0;
}

}  // namespace CorvaneBench
