// The service's own work per published event: building the Event as the
// publisher object does and handing it through TopicSubscribers::publish to
// N subscribers, each a real OnewaySubscriber with its own delivery proxy
// whose delivery is a no-op. Counts heap allocations per event. Also the
// cost of a subscribe and unsubscribe round while nothing is published.

#include "OnewaySubscriber.h"
#include "QueuedProxy.h"
#include "SubscriberFactory.h"
#include "TopicI.h"

#include <Zul/Communicator.h>
#include <Zul/Properties.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> gAllocations{0};

// A delivery proxy that delivers nowhere, standing for the proxy that the
// factory made for the same target (so the factory counts its users).
class NoopProxy : public Corvane::QueuedProxy {
public:
    explicit NoopProxy(Zul::ObjectPrx target) : Corvane::QueuedProxy(Corvane::DeliverySettings{}), target_(std::move(target)) {}
    Zul::ObjectPrx target() const override { return target_; }

protected:
    bool deliver(const Corvane::EventPtr& event, const std::function<void()>&) override {
        benchmark::DoNotOptimize(event.get());
        return true;
    }

private:
    Zul::ObjectPrx target_;
};

void publishToSubscribers(benchmark::State& state) {
    const int subscriberCount = static_cast<int>(state.range(0));
    Zul::InitOptions data;
    data.properties = Zul::createProperties();
    Zul::CommunicatorPtr communicator = Zul::initialize(data);
    {
        Corvane::TraceLevelsPtr traceLevels =
            new Corvane::TraceLevels("B", communicator->getProperties(), communicator->getLogger());
        Corvane::FlusherPtr flusher = new Corvane::Flusher(communicator, traceLevels);
        Corvane::SubscriberFactoryPtr factory =
            new Corvane::SubscriberFactory(communicator, traceLevels, flusher);
        Corvane::TopicSubscribersPtr set = new Corvane::TopicSubscribers(traceLevels);

        std::vector<Corvane::SubscriberPtr> anchors;
        for (int i = 0; i < subscriberCount; ++i) {
            Zul::ObjectPrx prx = communicator->stringToProxy("sub/s" + std::to_string(i) +
                                                             " @ tcp://127.0.0.1:1");
            anchors.push_back(factory->createSubscriber({}, prx));
            Corvane::QueuedProxyPtr proxy = new NoopProxy(prx->zul_oneway());
            set->add(new Corvane::OnewaySubscriber(factory, traceLevels, proxy));
        }

        const Zul::ByteSeq payload(64, 0x2a);
        const Zul::Context context{{"cost", "3"}};
        const std::string op = "tick";
        std::uint64_t before = gAllocations.load();
        for (auto _ : state) {
            Corvane::EventPtr event = Corvane::Event::create(
                false, Corvane::costFromContext(context), op, Zul::OperationMode::Normal, payload,
                context);
            set->publish(event);
        }
        std::uint64_t allocations = gAllocations.load() - before;

        state.SetItemsProcessed(state.iterations());
        state.counters["allocs/event"] = benchmark::Counter(
            static_cast<double>(allocations) / static_cast<double>(state.iterations()));
        state.counters["ns/event/subscriber"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * subscriberCount,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        set = nullptr;
        anchors.clear();
        flusher->stop();
    }
    communicator->destroy();
}
BENCHMARK(publishToSubscribers)->Arg(1)->Arg(10)->Arg(1000)->Unit(benchmark::kNanosecond);

// One subscriber subscribing and unsubscribing over and over on a topic
// with ten others while nothing is published, after `range(0)` such rounds
// already: a round costs the same however many came before.
void subscribeChurn(benchmark::State& state) {
    const int before = static_cast<int>(state.range(0));
    Zul::InitOptions data;
    data.properties = Zul::createProperties();
    Zul::CommunicatorPtr communicator = Zul::initialize(data);
    {
        Corvane::TraceLevelsPtr traceLevels =
            new Corvane::TraceLevels("B", communicator->getProperties(), communicator->getLogger());
        Corvane::FlusherPtr flusher = new Corvane::Flusher(communicator, traceLevels);
        Corvane::SubscriberFactoryPtr factory =
            new Corvane::SubscriberFactory(communicator, traceLevels, flusher);
        Corvane::TopicSubscribersPtr set = new Corvane::TopicSubscribers(traceLevels);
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
        set = nullptr;
        flusher->stop();
    }
    communicator->destroy();
}
BENCHMARK(subscribeChurn)->Arg(0)->Arg(100000)->Unit(benchmark::kNanosecond);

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
