// The trace lines of the topic manager and the topics at levels 0, 1 and 2,
// for a service whose name is not the default one.

#include "e2e/E2EFixture.h"

namespace CorvaneE2E {
namespace {

using Lines = std::vector<std::string>;

class TraceTest : public E2ETest, public ::testing::WithParamInterface<int> {};

// compare() cuts the range at the end of the text, so a text shorter than the prefix is simply
// unequal and nothing is read past its end.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_P(TraceTest, ManagerAndTopicTraceWhatTheyDoAtTheirLevel) {
    const int level = GetParam();
    auto host = makeHost("service", "Events");
    host->setTraceLevel("TopicManager", level);
    host->setTraceLevel("Topic", level);
    // Keys under another service name have no effect on this one.
    host->setProperty("Corvane.Trace.TopicManager", "2");
    host->setProperty("Corvane.Trace.Topic", "2");
    host->start();
    auto manager = client_.manager(*host);

    auto t = manager->createTopic("t");
    auto u = manager->createTopic("u");
    auto [watcher, prx] = client_.addCountingSubscriber("watcher");
    t->subscribe(batchQoS(), prx);
    t->unsubscribe(prx);
    // A null subscriber is accepted without an exception; the topic only traces it, as the
    // expected lines below show.
    t->unsubscribe(nullptr);
    t->link(u, 3);
    t->unlink(u);
    EXPECT_THROW(t->unlink(u), Corvane::NoSuchLink);
    // Linked again so that t still has a link to u when u is destroyed. After the restart the
    // expected lines show only t loaded from the database, and the "t relink u" line comes from
    // this leftover link.
    t->link(u, 3);
    u->destroy();
    manager->retrieveAllTopics();
    host->stop();
    host->start();
    // Stopped before the log is read, so the second run has finished writing its lines too.
    host->stop();

    const std::string log = host->log();
    const Lines managerLines = traceLines(log, "TopicManager");
    const Lines topicLines = traceLines(log, "Topic");
    if (level == 0) {
        EXPECT_EQ(managerLines, Lines{}) << log;
        EXPECT_EQ(topicLines, Lines{}) << log;
        return;
    }
    // The manager's lines are the same at levels 1 and 2, in this exact order.
    EXPECT_EQ(managerLines, (Lines{"creating new topic \"t\"", "creating new topic \"u\"", "Reaping u",
                                   "loading topic \"t\" from database"}))
        << log;

    // The one expected line that differs by level: level 2 adds the QoS to it.
    const std::string subscribeLine = level >= 2 ? "Subscribe: watcher QoS: [reliability,batch]" : "Subscribe: watcher";
    // The destroying lines name the identities in the middleware's own
    // output form; they are checked apart.
    Lines destroying;
    Lines others;
    for (const auto& line : topicLines) {
        (startsWith(line, "destroying ") ? destroying : others).push_back(line);
    }
    EXPECT_EQ(others,
              (Lines{subscribeLine, "Unsubscribe: watcher", "unsubscribe with null subscriber.", "t link u cost 3",
                     "t unlink u", "t unlink u failed - not linked", "t link u cost 3", "t relink u"}))
        << log;
    // Destroying u yields two such lines, the one with "publish" first and the one with "link"
    // second. The assertion stops the test before a missing entry is indexed.
    ASSERT_EQ(destroying.size(), 2u) << log;
    EXPECT_NE(destroying[0].find("publish"), std::string::npos) << destroying[0];
    EXPECT_NE(destroying[0].find('u'), std::string::npos) << destroying[0];
    EXPECT_NE(destroying[1].find("link"), std::string::npos) << destroying[1];
}

// Names the runs Level0, Level1 and Level2, each with a service of its own.
INSTANTIATE_TEST_SUITE_P(Levels, TraceTest, ::testing::Values(0, 1, 2), [](const ::testing::TestParamInfo<int>& level) {
    return "Level" + std::to_string(level.param);
});

}  // namespace
}  // namespace CorvaneE2E
