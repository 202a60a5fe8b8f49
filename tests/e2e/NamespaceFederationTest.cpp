// Service instances federated across hosts: each instance in a network
// namespace of its own on one bridge, with private addresses, linked as a
// ring with cost-filtered chords; then one link is cut by a firewall for a
// few seconds and healed. Needs root (run by .ci/run); skipped elsewhere.

#include <iostream>
#include <map>
#include <thread>

#include "e2e/E2EFixture.h"
#include "e2e/NamespaceNetwork.h"

namespace CorvaneE2E {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 6;
constexpr int kChord = 3;             // topic i links to i + 1 (cost 0) and to i + kChord
constexpr int kChordCost = 5;         // ... with this cost
constexpr std::uint32_t kCosts = 10;  // each topic publishes one event of each cost 0..9

// The node whose link to the next one is cut, and for how long: longer than
// the heartbeats need to find the peer silent (3 s by default).
constexpr int kCutNode = 3;
constexpr auto kCutTime = 4500ms;
constexpr auto kCutPace = 20ms;  // one publish per pace during the cut

std::string topicName(int node) { return "site" + std::to_string(node); }

// The sequence numbers each publisher's events of operation `op` arrived
// with, by publisher.
using Arrivals = std::map<std::uint32_t, std::vector<std::uint32_t>>;
Arrivals arrivals(const std::vector<ReceivedEvent>& events, const std::string& op) {
    Arrivals out;
    for (const auto& e : events) {
        if (e.op != op) continue;
        const auto [publisher, sequence] = readPayload(e.data);
        out[publisher].push_back(sequence);
    }
    return out;
}

class NamespaceFederationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = NamespaceNetwork::unavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << "network namespaces cannot be made here, so the federation test across namespaces "
                            "is skipped: "
                         << why;
        }
        network_ = std::make_unique<NamespaceNetwork>();
        for (int i = 0; i < kNodes; ++i) {
            const int node = network_->addNode();
            const auto home = dir_.path() / ("node" + std::to_string(node));
            std::filesystem::create_directories(home);
            auto host = std::make_unique<TessaryProcess>(home);
            host->setAddress(NamespaceNetwork::address(node));
            host->setLauncher(network_->launcher(node));
            host->setTraceLevel("Topic", 1);
            host->setTraceLevel("Subscriber", 1);
            hosts_.push_back(std::move(host));
        }
        // Started from this thread: a host is killed when the thread that
        // started it ends.
        for (auto& host : hosts_) host->start();
        const std::string at = NamespaceNetwork::bridgeAddress();
        client_ = std::make_unique<ServiceClient>(std::map<std::string, std::string>{},
                                                  "tcp://" + at + ":0, udp://" + at + ":0");
    }

    void TearDown() override {
        for (auto& host : hosts_) {
            host->stop();
            EXPECT_EQ(sanitizerReports(host->log()), "") << logOf(*host);
        }
        client_.reset();
        hosts_.clear();
        network_.reset();
    }

    static std::string logOf(const TessaryProcess& host) {
        return "\n--- log of " + host.home().filename().string() + " ---\n" + host.log();
    }
    std::string logs() const {
        std::string all;
        for (const auto& host : hosts_) all += logOf(*host);
        return all;
    }

    TempDir dir_{"corvane-netns"};
    std::unique_ptr<NamespaceNetwork> network_;
    std::vector<std::unique_ptr<TessaryProcess>> hosts_;
    std::unique_ptr<ServiceClient> client_;
};

TEST_F(NamespaceFederationTest, ARingWithChordsDeliversOneHopAndALinkHealsAfterACut) {
    std::vector<Corvane::TopicPrx> topics;
    for (int i = 0; i < kNodes; ++i) topics.push_back(client_->manager(*hosts_[i])->createTopic(topicName(i)));
    // Links are keyed by the downstream topic's name, so every site's topic
    // has a name of its own.
    for (int i = 0; i < kNodes; ++i) {
        topics[i]->link(topics[(i + 1) % kNodes], 0);
        topics[i]->link(topics[(i + kChord) % kNodes], kChordCost);
    }
    std::vector<CountingSubscriberPtr> listeners;
    std::vector<Zul::ObjectPrx> publishers;
    for (int i = 0; i < kNodes; ++i) {
        auto [listener, prx] = client_->addCountingSubscriber("listener" + std::to_string(i));
        topics[i]->subscribe(onewayQoS(), prx);
        listeners.push_back(listener);
        publishers.push_back(topics[i]->getPublisher());
    }

    // Every topic publishes one event of each cost. A listener gets all of
    // its own topic's and of its ring predecessor's, only those of cost
    // kChordCost or less of its chord predecessor, and nothing that would
    // need two links.
    for (int i = 0; i < kNodes; ++i) {
        for (std::uint32_t cost = 0; cost < kCosts; ++cost) {
            publish(publishers[i], "ring", makePayload(static_cast<std::uint32_t>(i), cost),
                    {{"cost", std::to_string(cost)}});
        }
    }
    std::vector<std::uint32_t> all, cheap;
    for (std::uint32_t cost = 0; cost < kCosts; ++cost) {
        all.push_back(cost);
        if (cost <= kChordCost) cheap.push_back(cost);
    }
    for (int i = 0; i < kNodes; ++i) {
        ASSERT_TRUE(listeners[i]->waitForCount(2 * all.size() + cheap.size(), kDeliveryDeadline))
            << "listener " << i << " got " << listeners[i]->count() << logs();
    }
    // An event passed on over a second link would travel that link ahead of
    // anything its topic publishes after it arrived there. So once a mark
    // that every topic publishes now has come over each link into a
    // listener's topic, everything that could have come is in.
    for (int i = 0; i < kNodes; ++i) {
        publish(publishers[i], "mark", makePayload(static_cast<std::uint32_t>(i), 0), {{"cost", "0"}});
    }
    constexpr std::size_t kMarks = 3;  // its own topic's, its ring and its chord predecessor's
    const std::size_t firstRound = 2 * all.size() + cheap.size() + kMarks;
    for (int i = 0; i < kNodes; ++i) {
        const auto own = static_cast<std::uint32_t>(i);
        const auto ring = static_cast<std::uint32_t>((i + kNodes - 1) % kNodes);
        const auto chord = static_cast<std::uint32_t>((i + kNodes - kChord) % kNodes);
        ASSERT_TRUE(listeners[i]->waitForCount(firstRound, kDeliveryDeadline))
            << "listener " << i << " got " << listeners[i]->count() << logs();
        const auto events = listeners[i]->events();
        EXPECT_EQ(arrivals(events, "ring"), (Arrivals{{own, all}, {ring, all}, {chord, cheap}})) << "listener " << i;
        EXPECT_EQ(arrivals(events, "mark"), (Arrivals{{own, {0}}, {ring, {0}}, {chord, {0}}})) << "listener " << i;
    }

    // The cut: nothing passes between the cut node and the next one. Its
    // publisher keeps its pace, and its own listener and the listener behind
    // its chord get every event within a second.
    const int next = (kCutNode + 1) % kNodes;
    const int chordNext = (kCutNode + kChord) % kNodes;
    network_->cut(kCutNode, next);
    const auto cutAt = Clock::now();
    std::vector<Clock::time_point> sentAt;
    auto slowest = Clock::duration::zero();
    while (Clock::now() - cutAt < kCutTime) {
        const auto before = Clock::now();
        publish(publishers[kCutNode], "cut", makePayload(kCutNode, static_cast<std::uint32_t>(sentAt.size())),
                {{"cost", "0"}});
        sentAt.push_back(before);
        slowest = std::max(slowest, Clock::now() - before);
        std::this_thread::sleep_until(before + kCutPace);
    }
    const auto cutTook = Clock::now() - cutAt;
    const std::size_t paced = static_cast<std::size_t>(kCutTime / kCutPace);
    // A publisher held up by the cut link would send a handful of events in
    // the whole cut; a loaded machine's late wake-ups cost a few paces, not half.
    EXPECT_GE(sentAt.size(), paced / 2) << "the publisher at the cut lost its pace" << logs();
    EXPECT_LT(slowest, 500ms) << "a publish at the cut was held up" << logs();
    for (const int i : {kCutNode, chordNext}) {
        ASSERT_TRUE(listeners[i]->waitForCount(firstRound + sentAt.size(), 5s)) << "listener " << i << logs();
        const auto events = listeners[i]->events();
        std::size_t late = 0;
        for (const auto& e : events) {
            if (e.op != "cut") continue;
            const auto [publisher, sequence] = readPayload(e.data);
            if (e.at - sentAt.at(sequence) > 1s) ++late;
        }
        EXPECT_EQ(late, 0u) << "listener " << i << " got events of the cut more than a second late";
    }

    // The heal: the link delivers again within two seconds.
    network_->heal(kCutNode);
    const auto healAt = Clock::now();
    std::uint32_t healSent = 0;
    while (arrivals(listeners[next]->events(), "heal").empty() && Clock::now() - healAt < 10s) {
        publish(publishers[kCutNode], "heal", makePayload(kCutNode, healSent++), {{"cost", "0"}});
        std::this_thread::sleep_for(20ms);
    }
    Clock::time_point firstHealed{};
    for (const auto& e : listeners[next]->events()) {
        if (e.op == "heal") {
            firstHealed = e.at;
            break;
        }
    }
    ASSERT_NE(firstHealed, Clock::time_point{}) << "the cut link never delivered again" << logs();
    const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(firstHealed - healAt);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::cout << "cut " << kCutNode << " -> " << next << " for " << duration_cast<milliseconds>(cutTook).count()
              << " ms: " << sentAt.size() << " publishes at the cut node, the slowest answered in "
              << duration_cast<std::chrono::microseconds>(slowest).count() << " us; first event over the healed "
              << "link " << recovery.count() << " ms after the heal" << std::endl;
    EXPECT_LT(recovery, 2s) << logs();
    // The cut node said what happened, once each: the heartbeats found the
    // connection silent, the link's outage began, and it ended with the
    // count of the events lost.
    const std::string log = hosts_[kCutNode]->log();
    const auto count = [&log](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    const std::string link = "link " + topicName(next) + "/link: ";
    EXPECT_EQ(count("not even an answer to a heartbeat"), 1u) << log;
    EXPECT_EQ(count(link + "link topic publish failed"), 1u) << log;
    EXPECT_EQ(count(link + "the downstream topic answers again"), 1u) << log;
    EXPECT_EQ(count(" held during the outage: "), 1u) << log;
    // What crossed the healed link came in order and once.
    const auto healed = arrivals(listeners[next]->events(), "heal")[kCutNode];
    for (std::size_t k = 1; k < healed.size(); ++k) EXPECT_LT(healed[k - 1], healed[k]);
}

}  // namespace
}  // namespace CorvaneE2E

int main(int argc, char** argv) {
    // First, before any thread: the whole test process lives in a network
    // namespace of its own, so that nothing it makes touches the machine's.
    CorvaneE2E::NamespaceNetwork::enterOwnNamespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
