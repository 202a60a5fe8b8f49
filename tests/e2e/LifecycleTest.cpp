// What survives a restart, destroying topics, and links whose downstream
// topic or service goes away.

#include <Corvane/Metrics.h>
#include <CorvaneInternal/TopicStore.h>
#include <Durolith/Durolith.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "e2e/E2EFixture.h"

namespace CorvaneE2E {
namespace {

using Links = std::vector<std::pair<std::string, int>>;

Links linksOf(const Corvane::TopicPrx& topic) {
    Links out;
    for (const auto& info : topic->getLinkInfoSeq()) out.emplace_back(info.name, info.cost);
    return out;
}

// A value codec that stores the bytes given to it as they stand, to plant
// records that the service's own codec cannot read.
struct RawValueCodec {
    static void write(const Durolith::Value& in, Durolith::Value& out, const Zul::CommunicatorPtr&) { out = in; }
    static void read(Durolith::Value& out, const Durolith::Value& in, const Zul::CommunicatorPtr&) { out = in; }
};

// Writes records straight into a stopped host's topic store.
void plantRecords(const TessaryProcess& host, const std::vector<std::pair<std::string, Durolith::Value>>& raw,
                  const std::vector<std::string>& emptyTopics) {
    Zul::InitOptions options;
    options.properties = Zul::createProperties();
    options.properties->setProperty("Durolith.Home", host.databaseHome().string());
    Zul::CommunicatorPtr communicator = Zul::initialize(options);
    {
        auto connection = Durolith::createConnection(communicator, host.serviceName());
        Durolith::Map<std::string, Durolith::Value, Corvane::TopicStoreKeyCodec, RawValueCodec> rawMap(connection,
                                                                                                       "topics", false);
        for (const auto& record : raw) rawMap.put(record);
        Corvane::TopicStore store(connection, "topics", false);
        for (const auto& name : emptyTopics) store.put({name, {}});
    }
    communicator->destroy();
}

// The descriptors a process holds open, as "fd -> target" lines.
std::vector<std::string> openDescriptors(pid_t pid) {
    std::vector<std::string> out;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code linkError;
        out.push_back(entry.path().filename().string() + " -> " +
                      std::filesystem::read_symlink(entry.path(), linkError).string());
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> topicNames(const Corvane::TopicManagerPrx& manager) {
    std::vector<std::string> names;
    for (const auto& [name, prx] : manager->retrieveAllTopics()) names.push_back(name);
    return names;
}

class LifecycleTest : public E2ETest {
protected:
    void SetUp() override {
        host_ = makeHost("service");
        host_->setTraceLevel("TopicManager", 1);
        host_->setTraceLevel("Topic", 1);
        host_->setTraceLevel("Subscriber", 1);
        host_->start();
        manager_ = client_.manager(*host_);
    }

    void restart() {
        host_->stop();
        host_->start();
        manager_ = client_.manager(*host_);
    }

    TessaryProcess* host_ = nullptr;
    Corvane::TopicManagerPrx manager_;
};

TEST_F(LifecycleTest, TopicsAndLinksComeBackAfterARestartPlainSubscriptionsDoNot) {
    auto source = manager_->createTopic("source");
    auto sink = manager_->createTopic("sink");
    manager_->createTopic("lonely");
    source->link(sink, 4);
    auto [oldSub, oldPrx] = client_.addCountingSubscriber("old-sub");
    source->subscribe({}, oldPrx);

    const int status = host_->stop();
    EXPECT_EQ(describeStatus(status), "exit 0") << logOf(*host_);
    host_->start();
    manager_ = client_.manager(*host_);

    EXPECT_EQ(topicNames(manager_), (std::vector<std::string>{"lonely", "sink", "source"}));
    source = manager_->retrieveTopic("source");
    sink = manager_->retrieveTopic("sink");
    EXPECT_EQ(linksOf(source), (Links{{"sink", 4}}));

    // The restored link delivers, with its cost, without being made again.
    auto [sinkSub, sinkPrx] = client_.addCountingSubscriber("sink-sub");
    auto [newSub, newPrx] = client_.addCountingSubscriber("new-sub");
    sink->subscribe({}, sinkPrx);
    source->subscribe({}, newPrx);
    auto pub = source->getPublisher();
    publish(pub, "tooCostly", makePayload(0, 0), {{"cost", "5"}});
    publish(pub, "cheap", makePayload(0, 1), {{"cost", "4"}});
    // A forward of "tooCostly" would be ahead of "cheap" on the link.
    ASSERT_TRUE(sinkSub->waitForOperation("cheap", 1, kDeliveryDeadline)) << logOf(*host_);
    ASSERT_TRUE(newSub->waitForCount(2, kDeliveryDeadline)) << logOf(*host_);
    ASSERT_EQ(sinkSub->count(), 1u);
    // The subscription made before the restart is gone: the topic lists
    // the new one and not the old one, and nothing reached the old one.
    const auto metrics = Corvane::MetricsPrx::uncheckedCast(client_.communicator()->stringToProxy(
        host_->serviceName() + "/Metrics @ tcp://127.0.0.1:" + std::to_string(host_->managerPort())));
    std::vector<std::string> listed;
    for (const auto& s : metrics->getTopic("source").subscribers) listed.push_back(s.identity);
    const auto isListed = [&](const Zul::ObjectPrx& prx) {
        return std::count(listed.begin(), listed.end(), Zul::identityToString(prx->zul_getIdentity()));
    };
    EXPECT_EQ(isListed(newPrx), 1) << joined(listed);
    EXPECT_EQ(isListed(oldPrx), 0) << joined(listed);
    EXPECT_EQ(oldSub->count(), 0u);
    EXPECT_NE(host_->currentLog().find("source relink sink"), std::string::npos) << logOf(*host_);
}

TEST_F(LifecycleTest, ADestroyedTopicRefusesLockedOperationsIsReapedAndCanBeMadeAgain) {
    auto topic = manager_->createTopic("doomed");
    auto other = manager_->createTopic("other");
    auto publisher = topic->getPublisher();
    auto [subscriber, prx] = client_.addCountingSubscriber("sub");
    topic->destroy();

    // Still answering: name and publisher proxy.
    EXPECT_EQ(topic->getName(), "doomed");
    EXPECT_EQ(topic->getPublisher(), publisher);
    // The locked operations, and the publisher object, are gone.
    EXPECT_THROW(topic->subscribe({}, prx), Zul::ObjectNotExistException);
    EXPECT_THROW(topic->unsubscribe(prx), Zul::ObjectNotExistException);
    EXPECT_THROW(topic->unsubscribe(nullptr), Zul::ObjectNotExistException);
    EXPECT_THROW(topic->link(other, 0), Zul::ObjectNotExistException);
    EXPECT_THROW(topic->unlink(other), Zul::ObjectNotExistException);
    EXPECT_THROW(topic->getLinkInfoSeq(), Zul::ObjectNotExistException);
    EXPECT_THROW(topic->destroy(), Zul::ObjectNotExistException);
    EXPECT_THROW(publish(publisher, "late", makePayload(0, 0)), Zul::ObjectNotExistException);

    // The next manager operation reaps it.
    EXPECT_THROW(manager_->retrieveTopic("doomed"), Corvane::NoSuchTopic);
    EXPECT_EQ(topicNames(manager_), (std::vector<std::string>{"other"}));
    EXPECT_THROW(topic->getName(), Zul::ObjectNotExistException);
    EXPECT_NE(host_->currentLog().find("TopicManager: Reaping doomed"), std::string::npos) << logOf(*host_);

    // Made again under its name: a fresh topic that works.
    auto again = manager_->createTopic("doomed");
    again->subscribe({}, prx);
    publish(again->getPublisher(), "fresh", makePayload(0, 1));
    ASSERT_TRUE(subscriber->waitForCount(1, kDeliveryDeadline)) << logOf(*host_);
    EXPECT_TRUE(linksOf(again).empty());

    // Its record left the store: destroyed again, and not reaped by any
    // manager operation before the stop, it does not come back.
    again->destroy();
    restart();
    EXPECT_EQ(topicNames(manager_), (std::vector<std::string>{"other"}));
}

TEST_F(LifecycleTest, AnAcknowledgedDestroySurvivesACrash) {
    // Nothing reaps between the destroys and the crash: no manager
    // operation runs, and SIGKILL leaves no shutdown to do it.
    auto doomed = manager_->createTopic("doomed");
    auto sink = manager_->createTopic("sink");
    doomed->link(sink, 3);
    auto reborn = manager_->createTopic("reborn");
    reborn->link(sink, 1);
    doomed->destroy();
    reborn->destroy();
    manager_->createTopic("reborn");  // reaps both, then a fresh record
    auto late = manager_->createTopic("late");
    late->destroy();

    host_->kill();
    host_->start();
    manager_ = client_.manager(*host_);
    EXPECT_EQ(topicNames(manager_), (std::vector<std::string>{"reborn", "sink"})) << logOf(*host_);
    EXPECT_TRUE(linksOf(manager_->retrieveTopic("reborn")).empty());
}

TEST_F(LifecycleTest, AnEmptyNameIsRefusedAndStoredRecordsThatCannotBeLoadedAreSkipped) {
    try {
        manager_->createTopic("");
        FAIL() << "an empty topic name was accepted";
    } catch (const Zul::UnknownLocalException& ex) {
        EXPECT_EQ(ex.unknown, "a topic name must not be empty; give the topic a name");
    }
    manager_->createTopic("good");
    host_->kill();
    // What an older service stored for an empty name, and a record that
    // does not decode.
    plantRecords(*host_, {{"broken", Durolith::Value{0xff, 0x07}}}, {""});

    host_->start();
    manager_ = client_.manager(*host_);
    EXPECT_EQ(topicNames(manager_), (std::vector<std::string>{"good"}));
    const std::string log = host_->currentLog();
    EXPECT_NE(log.find("error: topic \"\" not loaded from database \"topics\": "), std::string::npos) << log;
    EXPECT_NE(log.find("error: topic \"broken\" not loaded from database \"topics\": "), std::string::npos) << log;
    // The records stay for the operator, and the service keeps working.
    auto good = manager_->retrieveTopic("good");
    auto [subscriber, prx] = client_.addCountingSubscriber("sub");
    good->subscribe({}, prx);
    publish(good->getPublisher(), "still", makePayload(0, 0));
    ASSERT_TRUE(subscriber->waitForCount(1, kDeliveryDeadline)) << logOf(*host_);
    restart();
    EXPECT_NE(host_->currentLog().find("topic \"broken\" not loaded"), std::string::npos) << logOf(*host_);
}

TEST_F(LifecycleTest, DatagramSubscribersThatLeaveReleaseWhatTheServiceHeldForThem) {
    auto topic = manager_->createTopic("datagrams");
    auto pub = topic->getPublisher();
    publish(pub, "warm-up", makePayload(0, 0));
    drain(pub);
    const std::vector<std::string> baseline = openDescriptors(host_->pid());

    // Each on a port of its own, as subscribers in processes of their own:
    // one socket of the service each while they are subscribed.
    constexpr int kSubscribers = 8;
    for (int k = 0; k < kSubscribers; ++k) {
        auto adapter = client_.communicator()->createObjectAdapterWithEndpoints("Leaving" + std::to_string(k),
                                                                                "udp://127.0.0.1:0");
        adapter->activate();
        CountingSubscriberPtr subscriber = new CountingSubscriber;
        auto prx = adapter->add(subscriber, Zul::Identity{"leaving", std::to_string(k)})->zul_datagram();
        topic->subscribe(onewayQoS(), prx);
        // Datagrams may be lost: publish until one arrived.
        for (std::uint32_t i = 1; subscriber->count() == 0 && i < 200; ++i) {
            publish(pub, "tick", makePayload(0, i));
            subscriber->waitForCount(1, std::chrono::milliseconds(50));
        }
        ASSERT_GE(subscriber->count(), 1u) << logOf(*host_);
        topic->unsubscribe(prx);
        adapter->deactivate();
    }
    // No event needs to be published after the last one left: the sockets
    // go by themselves, once a delivery or a datagram run that still held
    // one when its subscriber left has ended.
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
    std::vector<std::string> after = openDescriptors(host_->pid());
    while (after.size() > baseline.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = openDescriptors(host_->pid());
    }
    EXPECT_EQ(after.size(), baseline.size()) << "before:\n" << joined(baseline) << "after:\n" << joined(after);
}

TEST_F(LifecycleTest, ADownstreamTopicDestroyedElsewhereIsReapedFromTheUpstreamLinks) {
    auto other = makeHost("other");
    other->start();
    auto otherManager = client_.manager(*other);
    auto upstream = manager_->createTopic("upstream");
    auto gone = otherManager->createTopic("gone");
    auto kept = manager_->createTopic("kept");
    upstream->link(gone, 0);
    upstream->link(kept, 0);
    gone->destroy();

    // A forward fails with object-does-not-exist; the publish after that
    // moves the link to the errored list and the next locked operation
    // reaps it. Publish until that happened, within a deadline.
    auto pub = upstream->getPublisher();
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
    Links links = linksOf(upstream);
    for (std::uint32_t i = 0; links.size() == 2 && std::chrono::steady_clock::now() < deadline; ++i) {
        publish(pub, "probe", makePayload(0, i));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        links = linksOf(upstream);
    }
    EXPECT_EQ(links, (Links{{"kept", 0}})) << logOf(*host_);
    EXPECT_NE(host_->currentLog().find("Topic: reaping "), std::string::npos) << logOf(*host_);

    // The store no longer holds it either.
    restart();
    EXPECT_EQ(linksOf(manager_->retrieveTopic("upstream")), (Links{{"kept", 0}}));
}

TEST_F(LifecycleTest, ALinkToAServiceThatIsDownStaysInPlace) {
    auto other = makeHost("other");
    other->start();
    auto otherManager = client_.manager(*other);
    auto upstream = manager_->createTopic("upstream");
    auto remote = otherManager->createTopic("remote");
    upstream->link(remote, 0);
    other->stop();

    // The failed forwards are traced, and the link is not reaped.
    auto pub = upstream->getPublisher();
    bool traced = false;
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
    for (std::uint32_t i = 0; !traced && std::chrono::steady_clock::now() < deadline; ++i) {
        publish(pub, "probe", makePayload(0, i));
        traced = host_->waitForLog("link topic publish failed", std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(traced) << logOf(*host_);
    publish(pub, "probe", makePayload(0, 9999));
    EXPECT_EQ(linksOf(upstream), (Links{{"remote", 0}}));
    EXPECT_EQ(host_->currentLog().find("Topic: reaping "), std::string::npos) << logOf(*host_);
    restart();
    EXPECT_EQ(linksOf(manager_->retrieveTopic("upstream")), (Links{{"remote", 0}}));
}

}  // namespace
}  // namespace CorvaneE2E
