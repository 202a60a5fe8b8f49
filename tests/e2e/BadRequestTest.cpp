// Requests the service refuses: they fail, and they change nothing.

#include <functional>
#include <tuple>

#include "e2e/E2EFixture.h"

namespace CorvaneE2E {
namespace {

class BadRequestTest : public E2ETest {
protected:
    void SetUp() override {
        host_ = makeHost("service");
        host_->start();
        manager_ = client_.manager(*host_);
        topic_ = manager_->createTopic("target");
        downstream_ = manager_->createTopic("downstream");
        std::tie(subscriber_, subscriberPrx_) = client_.addCountingSubscriber("good");
        topic_->subscribe({}, subscriberPrx_);
    }

    // The topic still has no links and still delivers each event once to
    // its one subscriber.
    void expectUnchanged(std::uint32_t round) {
        EXPECT_TRUE(topic_->getLinkInfoSeq().empty());
        publish(topic_->getPublisher(), "check", makePayload(0, round));
        ASSERT_TRUE(subscriber_->waitForCount(round + 1, kDeliveryDeadline)) << logOf(*host_);
        EXPECT_EQ(subscriber_->count(), round + 1);
    }

    TessaryProcess* host_ = nullptr;
    Corvane::TopicManagerPrx manager_;
    Corvane::TopicPrx topic_;
    Corvane::TopicPrx downstream_;
    CountingSubscriberPtr subscriber_;
    Zul::ObjectPrx subscriberPrx_;
};

TEST_F(BadRequestTest, NullAndNonTopicProxiesAreRefusedAndChangeNothing) {
    // A proxy of an object that is not a topic (it answers every operation,
    // but its type test says no) and one of a topic manager (which has no
    // getName at all).
    auto notATopic = Corvane::TopicPrx::uncheckedCast(client_.addCountingSubscriber("not-a-topic").second);
    auto managerAsTopic = Corvane::TopicPrx::uncheckedCast(manager_);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"subscribe null", [&] { topic_->subscribe({}, nullptr); }},
        {"link null", [&] { topic_->link(nullptr, 0); }},
        {"unlink null", [&] { topic_->unlink(nullptr); }},
        {"link a non-topic", [&] { topic_->link(notATopic, 0); }},
        {"link a manager", [&] { topic_->link(managerAsTopic, 0); }},
    };
    std::uint32_t round = 0;
    expectUnchanged(round++);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.call(), Zul::LocalException);
        expectUnchanged(round++);
    }
    // The service is still whole: a real link works.
    topic_->link(downstream_, 0);
    EXPECT_EQ(topic_->getLinkInfoSeq().size(), 1u);
}

TEST_F(BadRequestTest, UnsubscribingANullProxyIsNotAFailure) {
    topic_->unsubscribe(nullptr);
    expectUnchanged(0);
}

TEST_F(BadRequestTest, ManagerRequestsForNamesThatDoNotFitFail) {
    try {
        manager_->createTopic("target");
        ADD_FAILURE() << "creating an existing topic must raise TopicExists";
    } catch (const Corvane::TopicExists& ex) {
        EXPECT_EQ(ex.name, "target");
    }
    try {
        manager_->retrieveTopic("absent");
        ADD_FAILURE() << "retrieving an absent topic must raise NoSuchTopic";
    } catch (const Corvane::NoSuchTopic& ex) {
        EXPECT_EQ(ex.name, "absent");
    }
    expectUnchanged(0);
}

}  // namespace
}  // namespace CorvaneE2E
