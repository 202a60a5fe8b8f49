// The service's own work per published event: building the Event as the
// publisher object does and handing it through TopicSubscribers::publish to
// N subscribers, each a real ObjectSubscriber with its own delivery proxy
// whose delivery is a no-op. Counts heap allocations per event. Also the
// cost of a subscribe and unsubscribe round while nothing is published.
//
// publishOverSockets: the whole path with real delivery over loopback. A
// raw socket publisher sends encoded oneway requests to the topic's
// publisher object on an adapter that dispatches on its I/O threads; each
// of N subscribers is a raw socket that reads and counts what the service
// writes to it through an ObjectSubscriber. The publisher and subscribers
// are plain sockets that allocate nothing, so the allocations per event are
// the service's own (the runtime's included). With a third argument of 1
// each raw socket stands for a downstream topic's link object, reached
// through a LinkSubscriber: every event leaves as a forward request.

#include <Zul/Communicator.h>
#include <Zul/Properties.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "DeliveryQueue.h"
#include "LinkSubscriber.h"
#include "ObjectSubscriber.h"
#include "RetainedEvents.h"
#include "RetentionWriter.h"
#include "SubscriberFactory.h"
#include "TopicI.h"

namespace {

std::atomic<std::uint64_t> gAllocations{0};

// A delivery proxy that delivers nowhere, standing for the proxy that the
// factory made for the same target (so the factory counts its users).
class NoopProxy : public Corvane::DeliveryQueue {
public:
    explicit NoopProxy(Zul::ObjectPrx target)
        : Corvane::DeliveryQueue(Corvane::DeliverySettings{}), target_(std::move(target)) {}
    Zul::ObjectPrx target() const override { return target_; }

protected:
    bool deliver(const Corvane::EventPtr& event, Corvane::DeliveryTally*, const std::function<void()>&) override {
        benchmark::DoNotOptimize(event.get());
        return true;
    }

private:
    Zul::ObjectPrx target_;
};

// A topic's delivery parts on a communicator of their own, as the service
// makes them; close() (or the end of the scope) stops the flusher and
// destroys the communicator, once.
struct DeliveryParts {
    explicit DeliveryParts(const Zul::PropertyDict& props = {}) {
        Zul::InitOptions data;
        data.properties = Zul::createProperties();
        for (const auto& [k, v] : props) data.properties->setProperty(k, v);
        communicator = Zul::initialize(data);
        traceLevels = new Corvane::TraceLevels("B", communicator->getProperties(), communicator->getLogger());
        flusher = new Corvane::Flusher(communicator, traceLevels, "B");
        factory = new Corvane::SubscriberFactory(communicator, traceLevels, flusher, "B");
        set = new Corvane::TopicSubscribers(traceLevels);
    }
    ~DeliveryParts() { close(); }
    DeliveryParts(const DeliveryParts&) = delete;
    DeliveryParts& operator=(const DeliveryParts&) = delete;

    void close() {
        if (!communicator) return;
        set = nullptr;
        flusher->stop();
        communicator->destroy();
        communicator = nullptr;
    }

    Zul::CommunicatorPtr communicator;
    Corvane::TraceLevelsPtr traceLevels;
    Corvane::FlusherPtr flusher;
    Corvane::SubscriberFactoryPtr factory;
    Corvane::TopicSubscribersPtr set;
};

void publishToSubscribers(benchmark::State& state) {
    const int subscriberCount = static_cast<int>(state.range(0));
    DeliveryParts parts;
    {
        const Zul::CommunicatorPtr& communicator = parts.communicator;
        const Corvane::SubscriberFactoryPtr& factory = parts.factory;
        const Corvane::TopicSubscribersPtr& set = parts.set;

        for (int i = 0; i < subscriberCount; ++i) {
            Zul::ObjectPrx prx = communicator->stringToProxy("sub/s" + std::to_string(i) + " @ tcp://127.0.0.1:1");
            set->add(factory->createSubscriberOf(new NoopProxy(prx->zul_oneway())));
        }

        const Zul::ByteSeq payload(64, 0x2a);
        const Zul::Context context{{"cost", "3"}};
        const std::string op = "tick";
        std::uint64_t before = gAllocations.load();
        for (auto _ : state) {
            Corvane::EventPtr event = Corvane::Event::create(false, Corvane::costFromContext(context), op,
                                                             Zul::OperationMode::Normal, payload, context);
            set->publish(event);
        }
        std::uint64_t allocations = gAllocations.load() - before;

        state.SetItemsProcessed(state.iterations());
        state.counters["allocs/event"] =
            benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
        state.counters["ns/event/subscriber"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * subscriberCount,
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
}
BENCHMARK(publishToSubscribers)->Arg(1)->Arg(10)->Arg(1000)->Unit(benchmark::kNanosecond);

// ---------------------------------------------------------------- sockets

// A frame of the wire protocol (docs/protocol.md), encoded by hand so that
// the raw peers need nothing of the runtime.
// Integers are little-endian on the wire.
void putInt32(Zul::ByteSeq& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<Zul::Byte>(bits >> shift));
}
void putFrameHeader(Zul::ByteSeq& out, Zul::Byte type, std::int32_t size) {
    static constexpr Zul::Byte kHead[] = {'Z', 'u', 'l', 'P', 1, 0, 1, 0};
    for (const Zul::Byte b : kHead) out.push_back(b);
    out.push_back(type);
    out.push_back(0);  // flags
    putInt32(out, size);
}
void putString(Zul::ByteSeq& out, const std::string& s) {
    out.push_back(static_cast<Zul::Byte>(s.size()));  // short strings only
    out.insert(out.end(), s.begin(), s.end());
}
// A oneway Request frame for operation `op` of `name`/`category` with
// `params` in-parameter bytes.
Zul::ByteSeq requestFrame(const std::string& name, const std::string& category, const std::string& op,
                          std::size_t params) {
    Zul::ByteSeq body(4, 0);  // request id 0
    putString(body, name);
    putString(body, category);
    putString(body, "");  // facet
    putString(body, op);
    body.push_back(0);  // mode
    body.push_back(0);  // empty context
    putInt32(body, static_cast<std::int32_t>(params + 6));
    body.push_back(1);
    body.push_back(0);
    body.insert(body.end(), params, 0x2a);
    Zul::ByteSeq frame;
    putFrameHeader(frame, 0, static_cast<std::int32_t>(14 + body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connectToLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

bool sendAll(int fd, const Zul::Byte* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// A subscriber that accepts the service's connection, validates it and
// counts the bytes that arrive, in whole frames of `frameSize` bytes.
class RawSubscriber {
public:
    RawSubscriber() : listenFd_(listenOnLoopback(port_)) {
        reader_ = std::thread([this] { run(); });
    }
    ~RawSubscriber() {
        stop_ = true;
        reader_.join();
        ::close(listenFd_);
    }
    int port() const { return port_; }
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    void run() {
        pollfd l{listenFd_, POLLIN, 0};
        while (!stop_ && ::poll(&l, 1, 100) == 0) {
        }
        if (stop_) return;
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        Zul::ByteSeq validate;
        putFrameHeader(validate, 3, 14);
        sendAll(fd, validate.data(), validate.size());
        static thread_local Zul::Byte buffer[256 * 1024];
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            bytes_.fetch_add(static_cast<std::uint64_t>(n));
        }
        ::close(fd);
    }

    int port_ = 0;
    const int listenFd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread reader_;
};

void publishOverSockets(benchmark::State& state) {
    const int subscriberCount = static_cast<int>(state.range(0));
    const std::size_t paramsSize = static_cast<std::size_t>(state.range(1));
    const bool links = state.range(2) != 0;
    // The raw sockets answer no checks: a link must not take their silence
    // for an outage while the benchmark runs.
    DeliveryParts parts(Zul::PropertyDict{
        {"B.Publish.Dispatch", "io"}, {"B.Link.Timeout", "600000"}, {"Corvane.Link.Timeout", "600000"}});
    {
        const Zul::CommunicatorPtr communicator = parts.communicator;
        const Corvane::TraceLevelsPtr& traceLevels = parts.traceLevels;
        const Corvane::SubscriberFactoryPtr& factory = parts.factory;
        const Corvane::TopicSubscribersPtr& set = parts.set;
        Zul::ObjectAdapterPtr adapter =
            communicator->createObjectAdapterWithEndpoints("B.Publish", "tcp://127.0.0.1:0");
        Corvane::EventEntryPtr entry =
            new Corvane::EventEntry(set, traceLevels, "bench", Corvane::EventSizeBudget(communicator->getProperties()));
        adapter->add(new Corvane::PublisherProxyI(entry), Zul::Identity{"publish", "bench"});
        adapter->activate();
        const std::string endpoints = adapter->getEndpoints();
        const int publishPort = std::stoi(endpoints.substr(endpoints.rfind(':') + 1));

        std::vector<std::unique_ptr<RawSubscriber>> subscribers;
        for (int i = 0; i < subscriberCount; ++i) {
            subscribers.push_back(std::make_unique<RawSubscriber>());
            Zul::ObjectPrx prx = communicator->stringToProxy(
                "sub/s" + std::to_string(i) + " @ tcp://127.0.0.1:" + std::to_string(subscribers.back()->port()));
            if (links) {
                set->add(factory->createLinkSubscriber(CorvaneInternal::TopicLinkPrx::uncheckedCast(prx), 0));
            } else {
                set->add(factory->createSubscriber({}, prx));
            }
        }

        // A batch of events as the publisher writes them, sent in one go.
        constexpr int kBatch = 256;
        const Zul::ByteSeq one = requestFrame("publish", "bench", "tick", paramsSize);
        Zul::ByteSeq batch;
        for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), one.begin(), one.end());
        // What each subscriber receives per event: the same request with
        // its own identity "s<i>"/"sub" (names of up to 4 characters here).
        std::vector<std::uint64_t> deliveredBytes;
        // A forward's parameters: the operation "tick", the mode, the
        // event's parameters as a byte sequence, an empty context.
        const std::size_t forwardSize = 5 + 1 + (paramsSize < 255 ? 1 : 5) + paramsSize + 1;
        for (int i = 0; i < subscriberCount; ++i) {
            std::string name = "s";
            name += std::to_string(i);
            deliveredBytes.push_back(links ? requestFrame(name, "sub", "forward", forwardSize).size()
                                           : requestFrame(name, "sub", "tick", paramsSize).size());
        }

        const int publisher = connectToLoopback(publishPort);
        Zul::Byte validate[14];
        if (::recv(publisher, validate, sizeof validate, MSG_WAITALL) != 14) throw std::runtime_error("no validation");

        // Every subscriber has received `events` events; bounded wait.
        auto waitForDelivery = [&](std::uint64_t events) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (int i = 0; i < subscriberCount; ++i) {
                while (subscribers[static_cast<std::size_t>(i)]->bytes() <
                       events * deliveredBytes[static_cast<std::size_t>(i)]) {
                    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("delivery stalled");
                    std::this_thread::yield();
                }
            }
        };
        // Warm-up: connections made, buffers and spare blocks in place.
        std::uint64_t sent = 0;
        for (int k = 0; k < 40; ++k, sent += kBatch) sendAll(publisher, batch.data(), batch.size());
        waitForDelivery(sent);

        const std::uint64_t before = gAllocations.load();
        const std::uint64_t start = sent;
        for (auto _ : state) {
            sendAll(publisher, batch.data(), batch.size());
            sent += kBatch;
            // Bounded backlog: the publisher stays at most a few batches
            // ahead of the slowest subscriber.
            if ((sent / kBatch) % 16 == 0) waitForDelivery(sent - 4 * kBatch);
        }
        waitForDelivery(sent);
        const std::uint64_t allocations = gAllocations.load() - before;
        const auto events = static_cast<double>(sent - start);
        state.SetItemsProcessed(static_cast<std::int64_t>(sent - start));
        state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(allocations) / events);
        state.counters["deliveries/s"] = benchmark::Counter(events * subscriberCount, benchmark::Counter::kIsRate);
        ::close(publisher);
        adapter->deactivate();
        adapter->waitForDeactivate();
        parts.close();  // before the subscribers go
    }
}
BENCHMARK(publishOverSockets)
    ->Args({1, 64, 0})
    ->Args({10, 64, 0})
    ->Args({1, 1024, 0})
    ->Args({1, 64, 1})
    ->Args({1, 1024, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One subscriber subscribing and unsubscribing over and over on a topic
// with ten others while nothing is published, after `range(0)` such rounds
// already: a round costs the same however many came before.
void subscribeChurn(benchmark::State& state) {
    const int before = static_cast<int>(state.range(0));
    DeliveryParts parts;
    {
        const Zul::CommunicatorPtr& communicator = parts.communicator;
        const Corvane::SubscriberFactoryPtr& factory = parts.factory;
        const Corvane::TopicSubscribersPtr& set = parts.set;
        for (int i = 0; i < 10; ++i) {
            set->add(factory->createSubscriber(
                {}, communicator->stringToProxy("sub/s" + std::to_string(i) + " @ tcp://127.0.0.1:1")));
        }
        const Zul::ObjectPrx churning = communicator->stringToProxy("sub/churn @ tcp://127.0.0.1:1");
        auto round = [&] {
            set->add(factory->createSubscriber({}, churning));
            set->remove(churning);
        };
        for (int i = 0; i < before; ++i) round();
        for (auto _ : state) round();
        state.SetItemsProcessed(state.iterations());
    }
}
BENCHMARK(subscribeChurn)->Arg(0)->Arg(100000)->Unit(benchmark::kNanosecond);

// ---------------------------------------------------------------- retention

// publishToSubscribers with ten subscribers on a topic that retains its last
// 10000 events: range(0) 0 in memory, 1 durable (each event also queued for
// the store writer, whose thread commits them in groups to a SQLite file in
// a temporary folder). The durable run is bounded in events, since the
// writer's queue holds what the disk has not taken yet; its last counter is
// the rate at which the writer committed them.
void publishRetained(benchmark::State& state) {
    const bool durable = state.range(0) != 0;
    char folder[] = "/tmp/corvane-bench-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("cannot make a temporary folder");
    {
        DeliveryParts parts({{"Durolith.Home", folder}});
        Corvane::RetentionWriterPtr writer;
        if (durable) writer = new Corvane::RetentionWriter(parts.communicator, parts.traceLevels, "B");
        Corvane::RetainedEventsPtr retained =
            new Corvane::RetainedEvents("t", writer, Corvane::kRetentionSizeMaxDefault, parts.factory->memory());
        retained->configure(Corvane::RetentionSetting{10000, 0, 0, durable});
        Corvane::TopicSubscribersPtr set = new Corvane::TopicSubscribers(parts.traceLevels, retained);
        for (int i = 0; i < 10; ++i) {
            Zul::ObjectPrx prx =
                parts.communicator->stringToProxy("sub/s" + std::to_string(i) + " @ tcp://127.0.0.1:1");
            set->add(parts.factory->createSubscriberOf(new NoopProxy(prx->zul_oneway())));
        }
        const Zul::ByteSeq payload(64, 0x2a);
        const Zul::Context context{{"cost", "3"}};
        std::uint64_t before = gAllocations.load();
        for (auto _ : state) {
            set->publish(Corvane::Event::create(false, 3, "tick", Zul::OperationMode::Normal, payload, context));
        }
        const std::uint64_t allocations = gAllocations.load() - before;
        state.SetItemsProcessed(state.iterations());
        state.counters["allocs/event"] =
            benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
        if (writer) {
            const auto start = std::chrono::steady_clock::now();
            writer->sync();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.counters["store backlog s"] = seconds;
            writer->stop();
        }
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(publishRetained)->Arg(0)->Unit(benchmark::kNanosecond);
BENCHMARK(publishRetained)->Arg(1)->Iterations(200000)->Unit(benchmark::kNanosecond);

// The committed rate of the store writer alone: range(0) events of 64
// bytes queued at once, then the time until all are on disk.
void durableWrites(benchmark::State& state) {
    char folder[] = "/tmp/corvane-bench-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("cannot make a temporary folder");
    {
        DeliveryParts parts({{"Durolith.Home", folder}});
        Corvane::RetentionWriterPtr writer = new Corvane::RetentionWriter(parts.communicator, parts.traceLevels, "B");
        const Corvane::EventPtr event =
            Corvane::Event::create(false, 0, "tick", Zul::OperationMode::Normal, Zul::ByteSeq(64, 0x2a), {});
        std::uint64_t seq = 0;
        for (auto _ : state) {
            for (std::int64_t i = 0; i < state.range(0); ++i) writer->put("t", ++seq, 0, event);
            writer->sync();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
        writer->stop();
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(durableWrites)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a retained event costs in memory: 20000 events with range(0) bytes
// of in-parameters and a context of one short entry are retained; the heap
// they hold (malloc's own count, mallinfo2) per event, and its ratio to
// the event's own bytes (operation, in-parameters, context) and to what the
// topic counts for its bytes bound.
void retainedMemory(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    constexpr std::int64_t kEvents = 20000;
    DeliveryParts parts;
    const Zul::ByteSeq payload(size, 0x2a);
    const Zul::Context context{{"cost", "3"}};
    double heapPerEvent = 0;
    double countedPerEvent = 0;
    for (auto _ : state) {
        Corvane::RetainedEventsPtr retained = new Corvane::RetainedEvents("t", nullptr, std::size_t{1} << 40, nullptr);
        retained->configure(Corvane::RetentionSetting{kEvents, 0, 0, false});
        Corvane::TopicSubscribersPtr set = new Corvane::TopicSubscribers(parts.traceLevels, retained);
        // Blocks of the per-thread cache are in use before the count starts.
        for (int i = 0; i < 64; ++i) set->publish(Corvane::Event::create(false, 3, "tick", {}, payload, context));
        const std::size_t before = ::mallinfo2().uordblks;
        for (std::int64_t i = 0; i < kEvents; ++i) {
            set->publish(Corvane::Event::create(false, 3, "tick", Zul::OperationMode::Normal, payload, context));
        }
        const std::size_t after = ::mallinfo2().uordblks;
        heapPerEvent = static_cast<double>(after - before) / kEvents;
        Corvane::RetentionState described;
        retained->describe(described);
        countedPerEvent = static_cast<double>(described.bytes) / static_cast<double>(described.events);
    }
    const double ownBytes = static_cast<double>(std::string("tick").size() + size + std::string("cost3").size());
    state.counters["heap B/event"] = heapPerEvent;
    state.counters["heap/own bytes"] = heapPerEvent / ownBytes;
    state.counters["heap/counted"] = heapPerEvent / countedPerEvent;
}
BENCHMARK(retainedMemory)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Kept out of line: inlined into callers, the compiler would see free() of
// what operator new returned and warn of a mismatch that is not one here.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
