// Topics linked across two service instances.

#include <thread>

#include "e2e/E2EFixture.h"

namespace CorvaneE2E {
namespace {

class FederationTest : public E2ETest {
protected:
    void SetUp() override {
        a_ = makeHost("a");
        b_ = makeHost("b");
        a_->start();
        b_->start();
        managerA_ = client_.manager(*a_);
        managerB_ = client_.manager(*b_);
    }

    std::string logs() const { return logOf(*a_) + logOf(*b_); }

    TessaryProcess* a_ = nullptr;
    TessaryProcess* b_ = nullptr;
    Corvane::TopicManagerPrx managerA_;
    Corvane::TopicManagerPrx managerB_;
};

// The sequence numbers of the events, in arrival order.
std::vector<std::uint32_t> sequencesOf(const std::vector<ReceivedEvent>& events) {
    std::vector<std::uint32_t> seqs;
    for (const auto& e : events) seqs.push_back(readPayload(e.data).second);
    return seqs;
}

TEST_F(FederationTest, ALinkForwardsTheEventsItsCostAllows) {
    auto upstream = managerA_->createTopic("up");
    auto downstream = managerB_->createTopic("down");
    upstream->link(downstream, 5);
    auto [subscriber, prx] = client_.addCountingSubscriber("down-sub");
    downstream->subscribe({}, prx);

    // The "cost" context of each published event and whether a link of
    // cost 5 forwards it. A value beyond the 32-bit range saturates, so it
    // never wraps into an allowed cost.
    struct Case {
        const char* cost;  // nullptr: no "cost" entry
        bool forwarded;
    };
    const std::vector<Case> cases = {
        {nullptr, true}, {"3", true},   {"5", true}, {"6", false},          {"-3", true},          {" 4", true},
        {"7abc", false}, {"abc", true}, {"", true},  {"4294967298", false}, {"-4294967298", true},
    };
    auto pub = upstream->getPublisher();
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < cases.size(); ++i) {
        Zul::Context ctx;
        if (cases[i].cost != nullptr) ctx["cost"] = cases[i].cost;
        publish(pub, "costed", makePayload(0, i), ctx);
        if (cases[i].forwarded) expected.push_back(i);
    }
    // The last case is forwarded, so once it arrived every earlier forward
    // did (one link, one queue, in order): one that should not have been
    // is among them.
    ASSERT_TRUE(cases.back().forwarded);
    ASSERT_TRUE(subscriber->waitForCount(expected.size(), kDeliveryDeadline))
        << subscriber->count() << " arrived" << logs();
    auto events = subscriber->events();
    EXPECT_EQ(sequencesOf(events), expected);
    // Forwarded with its context, the "cost" entry included.
    for (const auto& e : events) {
        const auto& c = cases[readPayload(e.data).second];
        EXPECT_EQ(e.op, "costed");
        EXPECT_EQ(e.ctx.count("cost"), c.cost != nullptr ? 1u : 0u);
    }
}

TEST_F(FederationTest, AForwardedEventIsNotForwardedAgain) {
    // up (A) -> middle (B) -> end (A), both links of cost 0.
    auto up = managerA_->createTopic("up");
    auto middle = managerB_->createTopic("middle");
    auto end = managerA_->createTopic("end");
    up->link(middle, 0);
    middle->link(end, 0);
    auto [middleSub, middlePrx] = client_.addCountingSubscriber("middle-sub");
    auto [endSub, endPrx] = client_.addCountingSubscriber("end-sub");
    middle->subscribe({}, middlePrx);
    end->subscribe({}, endPrx);

    publish(up->getPublisher(), "fromUp", makePayload(0, 0));
    ASSERT_TRUE(middleSub->waitForCount(1, kDeliveryDeadline)) << logs();

    // Published on middle after the forwarded event reached middle's set: if
    // middle had passed the forwarded one on, it would reach end first.
    publish(middle->getPublisher(), "fromMiddle", makePayload(1, 0));
    ASSERT_TRUE(endSub->waitForOperation("fromMiddle", 1, kDeliveryDeadline)) << logs();
    auto events = endSub->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].op, "fromMiddle");
}

TEST_F(FederationTest, ATopicLinkedToItselfDeliversEachEventTwice) {
    auto loop = managerA_->createTopic("loop");
    loop->link(loop, 0);
    auto [subscriber, prx] = client_.addCountingSubscriber("loop-sub");
    loop->subscribe({}, prx);
    auto pub = loop->getPublisher();

    publish(pub, "first", makePayload(0, 0));
    ASSERT_TRUE(subscriber->waitForCount(2, kDeliveryDeadline)) << logOf(*a_);
    // A third copy of "first" would be in the link's queue ahead of the
    // forward of "second".
    publish(pub, "second", makePayload(0, 1));
    ASSERT_TRUE(subscriber->waitForOperation("second", 2, kDeliveryDeadline)) << logOf(*a_);
    std::map<std::string, int> copies;
    for (const auto& e : subscriber->events()) ++copies[e.op];
    EXPECT_EQ(copies, (std::map<std::string, int>{{"first", 2}, {"second", 2}}));
}

TEST_F(FederationTest, LinksAreListedByNameWithTheirCostsAndUnlinkRemovesOne) {
    auto hub = managerA_->createTopic("hub");
    auto zeta = managerB_->createTopic("zeta");
    auto alpha = managerB_->createTopic("alpha");
    auto local = managerA_->createTopic("local");
    hub->link(zeta, 7);
    hub->link(alpha, 0);
    hub->link(local, -2);

    auto listed = [&] {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& info : hub->getLinkInfoSeq()) {
            out.emplace_back(info.name, info.cost);
            EXPECT_EQ(info.topic->getName(), info.name);
        }
        return out;
    };
    using Links = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(listed(), (Links{{"alpha", 0}, {"local", -2}, {"zeta", 7}}));

    EXPECT_THROW(hub->link(alpha, 3), Corvane::LinkExists);
    EXPECT_EQ(listed(), (Links{{"alpha", 0}, {"local", -2}, {"zeta", 7}}));

    hub->unlink(alpha);
    EXPECT_EQ(listed(), (Links{{"local", -2}, {"zeta", 7}}));
    try {
        hub->unlink(alpha);
        ADD_FAILURE() << "a second unlink must raise NoSuchLink";
    } catch (const Corvane::NoSuchLink& ex) {
        EXPECT_EQ(ex.name, "alpha");
    }

    // The unlinked topic no longer receives; the others still do.
    auto [alphaSub, alphaPrx] = client_.addCountingSubscriber("alpha-sub");
    auto [zetaSub, zetaPrx] = client_.addCountingSubscriber("zeta-sub");
    alpha->subscribe({}, alphaPrx);
    zeta->subscribe({}, zetaPrx);
    publish(hub->getPublisher(), "afterUnlink", makePayload(0, 0));
    ASSERT_TRUE(zetaSub->waitForCount(1, kDeliveryDeadline)) << logs();
    publish(alpha->getPublisher(), "direct", makePayload(1, 0));
    ASSERT_TRUE(alphaSub->waitForOperation("direct", 1, kDeliveryDeadline)) << logs();
    // Linked again, the link forwards through the proxy that links to one
    // downstream topic share: a forward of "afterUnlink" would have gone
    // through it before "relinked".
    hub->link(alpha, 0);
    publish(hub->getPublisher(), "relinked", makePayload(0, 1));
    ASSERT_TRUE(alphaSub->waitForOperation("relinked", 1, kDeliveryDeadline)) << logs();
    std::vector<std::string> ops;
    for (const auto& e : alphaSub->events()) ops.push_back(e.op);
    EXPECT_EQ(ops, (std::vector<std::string>{"direct", "relinked"}));
}

}  // namespace
}  // namespace CorvaneE2E
