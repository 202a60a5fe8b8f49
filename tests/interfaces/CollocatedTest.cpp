// Proxy calls on servants of the same communicator: the direct-call path of
// the typed proxies.
#include <Zul/Zul.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TestServants.h"

namespace {

using CorvaneInternal::TopicInternalPrx;
using CorvaneInternal::TopicLinkPrx;
using InterfacesTest::Recorder;
using InterfacesTest::RecorderPtr;

// A link object whose forward fails with a local failure, counting calls.
class FailingLink : public CorvaneInternal::TopicLink {
public:
    void forward(const std::string&, Zul::OperationMode, const Zul::ByteSeq&, const Zul::Context&,
                 const Zul::Current& current) override {
        // Counted before the throw, so a failed call counts too.
        ++calls;
        throw Zul::ObjectNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation);
    }
    std::atomic<int> calls{0};
};

// Each test has its own communicator, with the servants and the proxies that call them on one
// adapter. The topic, link and manager servants share one recorder, whose lines show which calls
// arrived, in what order and with what arguments.
class CollocatedTest : public testing::Test {
protected:
    void SetUp() override {
        adapter_ = communicator_->createObjectAdapter("Collocated");
        topic_ = TopicInternalPrx::uncheckedCast(
            adapter_->add(new InterfacesTest::TestTopicInternal("topic", recorder_, true), {"topic", ""}));
        link_ =
            TopicLinkPrx::uncheckedCast(adapter_->add(new InterfacesTest::TestTopicLink(recorder_), {"link", "topic"}));
        manager_ = Corvane::TopicManagerPrx::uncheckedCast(
            adapter_->add(new InterfacesTest::TestTopicManager(recorder_), {"TopicManager", ""}));
        adapter_->activate();
    }
    void TearDown() override { communicator_->destroy(); }

    Zul::CommunicatorPtr communicator_ = Zul::initialize();
    Zul::ObjectAdapterPtr adapter_;
    RecorderPtr recorder_ = new Recorder;
    TopicInternalPrx topic_;
    TopicLinkPrx link_;
    Corvane::TopicManagerPrx manager_;
};

TEST_F(CollocatedTest, CallsReachTheServantWithTheirContext) {
    // The fourth argument is a context passed as data and is recorded as {cost=1}; the last is the
    // context of the call itself and is recorded as ctx={c=d}.
    link_->forward("op", Zul::OperationMode::Idempotent, {0xab}, {{"cost", "1"}}, {{"c", "d"}});
    EXPECT_EQ(topic_->getLinkProxy(), adapter_->createProxy({"link", "topic"}));
    EXPECT_EQ(topic_->getName(), "topic");
    topic_->destroy({{"k", "v"}});
    EXPECT_EQ(manager_->createTopic("t"), adapter_->createProxy({"t", ""}));
    // getName leaves no line in the record, so its result is checked only by the comparison above.
    EXPECT_EQ(recorder_->take(),
              "forward op Idempotent [ab] {cost=1} ctx={c=d}\ngetLinkProxy\ndestroy ctx={k=v}\n"
              "createTopic t");
}

TEST_F(CollocatedTest, UserExceptionsArriveAsThemselves) {
    Corvane::TopicPrx other = Corvane::TopicPrx::uncheckedCast(adapter_->createProxy({"o", ""}));
    // The first link succeeds and stays in the servant, which is what makes the second one raise
    // LinkExists.
    topic_->link(other, 1);
    EXPECT_THROW(topic_->link(other, 1), Corvane::LinkExists);
    EXPECT_THROW(manager_->createTopic("taken"), Corvane::TopicExists);
    EXPECT_THROW(manager_->retrieveTopic("none"), Corvane::NoSuchTopic);
}

// uncheckedCast does not ask the object for its type, so a proxy of the wrong interface can be
// made and the mismatch shows only when the operation is called. The exception must name the
// object and operation that were really addressed.
TEST_F(CollocatedTest, AServantOfAnotherInterfaceIsAMissingOperation) {
    struct Case {
        std::function<void()> call;
        Zul::Identity id;
        const char* operation;
    };
    const Case cases[] = {
        {[&] { TopicLinkPrx::uncheckedCast(topic_)->forward("op", {}, {}, {}); }, {"topic", ""}, "forward"},
        {[&] { TopicInternalPrx::uncheckedCast(link_)->getLinkProxy(); }, {"link", "topic"}, "getLinkProxy"},
        {[&] { TopicInternalPrx::uncheckedCast(manager_)->getName(); }, {"TopicManager", ""}, "getName"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.operation << " raised nothing";
        } catch (const Zul::OperationNotExistException& ex) {
            EXPECT_EQ(ex.id, c.id);
            EXPECT_EQ(ex.facet, "");
            EXPECT_EQ(ex.operation, c.operation);
        }
    }
}

TEST_F(CollocatedTest, AFailedForwardIsRaisedOnceAndNotRetried) {
    // The handle keeps the servant reachable after the adapter has taken it, so the counter can be
    // read below.
    ZulUtil::Handle<FailingLink> failing = new FailingLink;
    auto prx = TopicLinkPrx::uncheckedCast(adapter_->add(failing, {"failing", ""}));
    EXPECT_THROW(prx->forward("op", Zul::OperationMode::Normal, {}, {}), Zul::ObjectNotExistException);
    // A retry would reach the same servant and make this 2.
    EXPECT_EQ(failing->calls, 1);
}

}  // namespace
