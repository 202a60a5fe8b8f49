// Access rules: who a rule names (anyone, loopback origin, certificate
// subject), topic patterns, and collocated calls.
#include <Zul/ObjectAdapter.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "AccessControl.h"

namespace {

using Corvane::AccessControl;

class FakeConnection : public Zul::Connection {
public:
    FakeConnection(std::string address, std::string subject)
        : address_(std::move(address)), subject_(std::move(subject)) {}
    std::string toString() const override { return "fake"; }
    // Derived from the subject, so a connection given a certificate subject is always "ssl" and
    // one without is "tcp".
    std::string type() const override { return subject_.empty() ? "tcp" : "ssl"; }
    std::string remoteAddress() const override { return address_; }
    std::string peerSubject() const override { return subject_; }

private:
    std::string address_;
    std::string subject_;
};

Zul::Current from(const std::string& address, const std::string& subject = {}) {
    Zul::Current c;
    c.con = new FakeConnection(address, subject);
    return c;
}

// Puts the text through the real loader by way of a temporary file. The file is gone when this
// returns, so the checks that follow run on what load has kept.
ZulUtil::Handle<AccessControl> rules(const std::string& text) {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char name[] = "/tmp/corvane-acl-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(name) << text;
    auto acl = AccessControl::load(name);
    std::remove(name);
    return acl;
}

TEST(AccessControl, RulesMatchByOriginSubjectAndTopicPattern) {
    auto acl = rules(
        "allow admin on * to loopback\n"
        "allow publish on sensors.?? to subject \"CN=*,O=Plant\"\n"
        "   # indented comment\n"
        "allow subscribe,publish on public* to anyone  # trailing comment\n");
    // Four lines but three rules: the indented comment does not count, and the trailing one does
    // not spoil its rule.
    EXPECT_EQ(acl->ruleCount(), 3u);
    struct Case {
        AccessControl::Action action;
        const char* topic;
        Zul::Current current;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {AccessControl::Admin, "x", from("127.0.0.1:5000"), true},
        {AccessControl::Admin, "x", from("127.8.9.1:5000"), true},
        {AccessControl::Admin, "x", from("[::1]:5000"), true},
        {AccessControl::Admin, "x", from("[::ffff:127.0.0.1]:5000"), true},
        {AccessControl::Admin, "x", from("10.0.0.1:5000"), false},
        {AccessControl::Admin, "x", from("[::2]:5000", "CN=a,O=Plant"), false},
        {AccessControl::Publish, "x", from("127.0.0.1:1"), false},
        {AccessControl::Publish, "sensors.t1", from("10.0.0.1:1", "CN=a,O=Plant"), true},
        {AccessControl::Publish, "sensors.t12", from("10.0.0.1:1", "CN=a,O=Plant"), false},
        {AccessControl::Publish, "sensors.t1", from("10.0.0.1:1", "CN=a,O=Plant2"), false},
        {AccessControl::Publish, "sensors.t1", from("10.0.0.1:1"), false},
        {AccessControl::Subscribe, "sensors.t1", from("10.0.0.1:1", "CN=a,O=Plant"), false},
        {AccessControl::Any, "sensors.t1", from("10.0.0.1:1", "CN=a,O=Plant"), true},
        {AccessControl::Subscribe, "public", from(""), true},
        {AccessControl::Subscribe, "publicity", from("10.0.0.1:1"), true},
        {AccessControl::Admin, "public", from("10.0.0.1:1"), false},
        {AccessControl::Admin, "anything", Zul::Current(), true},  // collocated
    };
    for (const auto& c : cases) {
        EXPECT_EQ(acl->allows(c.action, c.topic, c.current), c.allowed)
            << c.topic << " from " << c.current.con->remoteAddress() << " " << c.current.con->peerSubject();
    }
    try {
        // Where allows returns false, check throws. The message names the caller by its subject
        // and the action as a verb, and only the text up to "no rule of " is compared.
        acl->check(AccessControl::Admin, "x", from("10.0.0.1:7", "CN=a,O=Plant"));
        ADD_FAILURE();
    } catch (const Zul::UnknownLocalException& ex) {
        EXPECT_EQ(
            ex.unknown.rfind("Corvane::AccessDenied: \"CN=a,O=Plant\" may not administer topic `x'; no rule of ", 0),
            0u)
            << ex.unknown;
    }
}

TEST(AccessControl, PatternsAreWholeMatchesWithStarAndQuestionMark) {
    EXPECT_TRUE(AccessControl::matches("*", ""));
    // The second star has to run past a "b" and take "YbZ" to reach the final "c". The next line
    // drops that "c", and no split of the text can then match.
    EXPECT_TRUE(AccessControl::matches("a*b*c", "aXbYbZc"));
    EXPECT_FALSE(AccessControl::matches("a*b*c", "aXbYbZ"));
    EXPECT_TRUE(AccessControl::matches("a?c", "abc"));
    EXPECT_FALSE(AccessControl::matches("a?c", "ac"));
    EXPECT_FALSE(AccessControl::matches("abc", "abcd"));
    // Neighbouring stars may both match nothing.
    EXPECT_TRUE(AccessControl::matches("**x", "x"));
}

TEST(AccessControl, LoopbackEndpointsAreToldFromTheOthers) {
    // Loopback is all of 127.x.x.x, the IPv6 address ::1 and the name localhost, whatever the
    // scheme and with or without options after the port.
    for (const char* ep :
         {"tcp://127.0.0.1:10000", "ssl://127.1.2.3:1?timeout=5", "udp://[::1]:4", "tcp://localhost:1"}) {
        EXPECT_TRUE(AccessControl::isLoopbackEndpoint(ep)) << ep;
    }
    for (const char* ep : {"tcp://0.0.0.0:10000", "ssl://[::]:1", "tcp://10.0.0.1:1", "tcp://128.0.0.1:1",
                           "tcp://localhost.example:1"}) {
        EXPECT_FALSE(AccessControl::isLoopbackEndpoint(ep)) << ep;
    }
}

}  // namespace
