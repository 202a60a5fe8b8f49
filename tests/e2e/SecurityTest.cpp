// The service over ssl:// endpoints with access rules: who may administer,
// publish and subscribe, by certificate subject and topic pattern; a link
// between two instances that authenticate with their own certificates; a
// rules file that does not parse.

#include <fstream>

#include "e2e/E2EFixture.h"
#include "support/TestPki.h"

namespace CorvaneE2E {
namespace {

using CorvaneTestSupport::TestPki;

// No rule names instance-b, the certificate several hosts below run with, so as a client of
// another host it has just what `anyone` has on `public`. The patterns decide the expected
// results: `news.*` covers news.today but not other, while `*` covers both. The subjects have to
// match those in the certificates that identity() hands out, or the grants would reach nobody.
const char* const kRules = R"(# who may do what
allow all on * to subject "CN=admin,O=Corvane Test"
allow publish on news.* to subject "CN=publisher,O=Corvane Test"
allow subscribe on * to subject "CN=reader,O=Corvane Test"
allow publish,subscribe on public to anyone
allow publish on * to subject "CN=instance-a,O=Corvane Test"
)";

// Gives the tests hosts and clients that draw on one set of certificates, shared by the whole
// suite. The usual course is to write a rules file, configure a host with secureHost(), start it,
// and connect clients built from identity() to the proxy text from managerOf().
class SecurityTest : public E2ETest {
protected:
    static void SetUpTestSuite() {
        // The handshake test also asks for `rogue` and `expired`, which are not in this list, so
        // TestPki has to provide those two by itself.
        pki_ = std::make_unique<TestPki>(
            std::vector<std::string>{"instance-a", "instance-b", "admin", "publisher", "reader"});
    }
    static void TearDownTestSuite() { pki_.reset(); }

    // Used for hosts and clients alike. Retries are set to -1 because the handshake test expects
    // one warning line per refused client, a count that a second attempt would spoil.
    static std::map<std::string, std::string> identity(const std::string& name) {
        return {{"Zul.SSL.CAFile", pki_->ca()},
                {"Zul.SSL.CertFile", pki_->cert(name)},
                {"Zul.SSL.KeyFile", pki_->key(name)},
                {"Zul.RetryIntervals", "-1"}};
    }

    std::string writeFile(const std::string& name, const std::string& text) {
        const auto path = (dir_.path() / name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file, so a host started afterwards reads the whole text. A file of the same name is
        // overwritten.
        std::ofstream(path) << text;
        return path;
    }

    // A host on ssl endpoints with the certificate `name`, and rules if given.
    TessaryProcess* secureHost(const std::string& folder, const std::string& name, const std::string& rules) {
        // The host is configured here but not started, so a caller can still set properties of its
        // own before start().
        TessaryProcess* host = makeHost(folder);
        host->setProperty("Corvane.TopicManager.Endpoints", "ssl://127.0.0.1:" + std::to_string(host->managerPort()));
        host->setProperty("Corvane.Publish.Endpoints", "ssl://127.0.0.1:" + std::to_string(host->publishPort()));
        for (const auto& [k, v] : identity(name)) host->setProperty(k, v);
        // An empty `rules` leaves the property unset, so the host runs without access rules. The
        // path is passed on unchecked, which lets a test name a file that does not exist.
        if (!rules.empty()) host->setProperty("Corvane.Access.File", rules);
        return host;
    }

    // The ssl endpoint has to agree with the one secureHost() sets for the topic manager: same
    // address, same port.
    static std::string managerOf(const TessaryProcess& host) {
        return "Corvane/TopicManager @ ssl://127.0.0.1:" + std::to_string(host.managerPort());
    }

    static std::unique_ptr<TestPki> pki_;
};

// Null until SetUpTestSuite() has run, so identity() may be called from test bodies but not from
// static initializers.
std::unique_ptr<TestPki> SecurityTest::pki_;

// Runs `call`; "" when it passes, else the failure's text.
template <class F>
std::string outcome(F&& call) {
    // The order of the handlers matters: UnknownLocalException carries the text the tests look for
    // in `unknown`, so it must be taken before the general handler, which would return what()
    // instead.
    try {
        call();
        return "";
    } catch (const Zul::UnknownLocalException& ex) {
        return ex.unknown;
    } catch (const std::exception& ex) {
        return ex.what();
    }
}

TEST_F(SecurityTest, EachRuleAllowsWhatItNamesAndNothingElse) {
    // The host's own certificate is one that no rule names, so no grant in the file comes from
    // running as that instance.
    TessaryProcess* host = secureHost("acl", "instance-b", writeFile("rules.acl", kRules));
    host->setProperty("Zul.SSL.ClientCertificates", "optional");  // for the anonymous client
    host->start();
    EXPECT_EQ(host->log().find("listens beyond loopback"), std::string::npos) << logOf(*host);

    // These clients replace the default tcp and udp endpoints of the subscriber adapter with ssl,
    // so events reach the reader over TLS too. Port 0 lets the system choose a free port.
    ServiceClient admin(identity("admin"), "ssl://127.0.0.1:0");
    ServiceClient publisher(identity("publisher"), "ssl://127.0.0.1:0");
    ServiceClient reader(identity("reader"), "ssl://127.0.0.1:0");
    // It has the CA to verify the service with but no certificate to show, and its adapter keeps
    // the default endpoints, since an ssl one would need a certificate.
    ServiceClient anonymous({{"Zul.SSL.CAFile", pki_->ca()}, {"Zul.RetryIntervals", "-1"}});

    auto adminManager = admin.manager(managerOf(*host));
    // The topics must exist before the other clients look them up. The two proxies are kept for
    // the link case further down.
    auto news = adminManager->createTopic("news.today");
    auto other = adminManager->createTopic("other");
    adminManager->createTopic("public");

    // The reader subscribes to anything; the publisher publishes on news.* only.
    auto readerManager = reader.manager(managerOf(*host));
    auto [received, subscriberPrx] = reader.addCountingSubscriber("reader-sub");
    // One subscriber object serves both topics, so its count takes in events from either of them.
    readerManager->retrieveTopic("news.today")->subscribe(onewayQoS(), subscriberPrx);
    readerManager->retrieveTopic("other")->subscribe(onewayQoS(), subscriberPrx);

    auto publisherManager = publisher.manager(managerOf(*host));
    auto newsPub = publisherManager->retrieveTopic("news.today")->getPublisher();
    publish(newsPub, "event", makePayload(1, 1));
    ASSERT_TRUE(received->waitForCount(1, kDeliveryDeadline)) << logOf(*host);
    EXPECT_EQ(readPayload(received->events()[0].data).first, 1u);

    // Lookups show only the topics a client may use.
    auto names = [](const Corvane::TopicDict& d) {
        std::vector<std::string> n;
        for (const auto& [k, v] : d) n.push_back(k);
        return n;
    };
    // The publisher sees news.today through its `news.*` rule and public through the rule for
    // anyone, but not other. The reader's `subscribe on *` is enough to show it all three.
    EXPECT_EQ(names(publisherManager->retrieveAllTopics()), (std::vector<std::string>{"news.today", "public"}));
    EXPECT_EQ(names(readerManager->retrieveAllTopics()), (std::vector<std::string>{"news.today", "other", "public"}));

    // Going through text gives the publisher's communicator a proxy of its own, so calls travel
    // under the publisher's certificate. Used directly, `other` would call as the admin and be
    // allowed. The unchecked cast makes no remote call, which leaves the denial to the case below.
    auto otherForPublisher = Corvane::TopicPrx::uncheckedCast(
        publisher.communicator()->stringToProxy(publisher.communicator()->proxyToString(other)));
    // The admin has to fetch this publisher object, because the publisher's own lookup of other is
    // denied.
    auto otherPubForPublisher = publisher.communicator()->stringToProxy(publisher.communicator()->proxyToString(
        admin.manager(managerOf(*host))->retrieveTopic("other")->getPublisher()));
    // The reader may look up the topic and get its publisher object because it may subscribe, so
    // in its publishing case the denial falls on the publish itself.
    auto newsForReader = readerManager->retrieveTopic("news.today");
    auto newsPubForReader = newsForReader->getPublisher();
    auto anonymousManager =
        Corvane::TopicManagerPrx::uncheckedCast(anonymous.communicator()->stringToProxy(managerOf(*host)));

    // `denial` is a part of the expected text, not all of it, so a case may give just the words
    // that matter to it.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* denial;  // nullptr: allowed
    };
    // The lambdas hold references to the locals above and run in the loop below, in this order.
    const std::vector<Case> cases = {
        {"reader creates", [&] { readerManager->createTopic("news.new"); },
         "\"CN=reader,O=Corvane Test\" may not administer topic `news.new'"},
        {"reader destroys", [&] { newsForReader->destroy(); }, "may not administer topic `news.today'"},
        {"reader links", [&] { newsForReader->link(newsForReader, 0); }, "may not administer"},
        {"reader unlinks", [&] { newsForReader->unlink(newsForReader); }, "may not administer"},
        {"reader publishes", [&] { publish(newsPubForReader, "event", makePayload(2, 1)); },
         "may not publish on topic `news.today'"},
        {"publisher publishes beyond news.*", [&] { publish(otherPubForPublisher, "event", makePayload(1, 2)); },
         "may not publish on topic `other'"},
        {"publisher subscribes",
         [&] { publisherManager->retrieveTopic("news.today")->subscribe(onewayQoS(), subscriberPrx); },
         "may not subscribe to topic `news.today'"},
        {"publisher looks up other", [&] { publisherManager->retrieveTopic("other"); }, "may not use topic `other'"},
        {"publisher calls other", [&] { otherForPublisher->getName(); }, "may not use topic `other'"},
        {"publisher creates", [&] { publisherManager->createTopic("news.new"); }, "may not administer"},
        {"anonymous looks up news", [&] { anonymousManager->retrieveTopic("news.today"); },
         "(no certificate) may not use topic `news.today'"},
        {"anonymous subscribes to public",
         [&] { anonymousManager->retrieveTopic("public")->subscribe(onewayQoS(), subscriberPrx); }, nullptr},
        {"reader unsubscribes", [&] { newsForReader->unsubscribe(subscriberPrx); }, nullptr},
        {"admin links and unlinks",
         [&] {
             // The pair has to leave no link behind, since the check after the restart expects
             // news.today to have none.
             news->link(other, 0);
             news->unlink(other);
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string result = outcome(c.call);
        if (c.denial == nullptr) {
            EXPECT_EQ(result, "");
        } else {
            // rfind() from position 0 can match only at the start, so this requires the text to
            // begin with the exception's name.
            EXPECT_EQ(result.rfind("Corvane::AccessDenied: ", 0), 0u) << result;
            EXPECT_NE(result.find(c.denial), std::string::npos) << result;
        }
    }

    // A denied oneway has no reply to fail: the service logs it.
    publish(newsPubForReader->zul_oneway(), "event", makePayload(2, 2));
    EXPECT_TRUE(
        host->waitForLog("a oneway request was dropped: Corvane::AccessDenied: \"CN=reader,O=Corvane Test\" "
                         "may not publish on topic `news.today'",
                         std::chrono::seconds(10)))
        << logOf(*host);
    EXPECT_EQ(received->count(), 1u);

    // Nothing denied changed anything: the topics are there, in the store
    // too, with no link.
    host->stop();
    host->start();
    auto again = admin.manager(managerOf(*host));
    EXPECT_EQ(names(again->retrieveAllTopics()), (std::vector<std::string>{"news.today", "other", "public"}));
    EXPECT_TRUE(again->retrieveTopic("news.today")->getLinkInfoSeq().empty());
}

TEST_F(SecurityTest, InstancesLinkOverTlsWithTheirOwnCertificates) {
    // All three instances share this one file, so what differs between them is the certificate
    // they present.
    const std::string rules = writeFile("rules.acl", kRules);
    TessaryProcess* a = secureHost("a", "instance-a", rules);
    TessaryProcess* b = secureHost("b", "instance-b", rules);
    a->start();
    b->start();
    ServiceClient admin(identity("admin"), "ssl://127.0.0.1:0");
    auto up = admin.manager(managerOf(*a))->createTopic("up");
    auto down = admin.manager(managerOf(*b))->createTopic("down");
    // The admin's call goes to instance a, which then contacts b under its own certificate. That
    // passes by the rule that lets instance-a publish on `*`.
    up->link(down, 0);
    auto [received, prx] = admin.addCountingSubscriber("down-sub");
    down->subscribe(onewayQoS(), prx);
    publish(up->getPublisher(), "forwarded", makePayload(1, 1));
    ASSERT_TRUE(received->waitForCount(1, kDeliveryDeadline)) << logOf(*a) << logOf(*b);

    // Instance b accepts forwards from instance-a only: the same link from
    // an instance with another certificate is refused by b.
    TessaryProcess* c = secureHost("c", "publisher", rules);  // may publish on news.* only
    c->start();
    auto side = admin.manager(managerOf(*c))->createTopic("side");
    // The admin may administer `side` on c, so the refusal comes from b: c presents the
    // publisher's certificate, and `news.*` does not cover down.
    EXPECT_NE(outcome([&] { side->link(down, 0); }).find("Corvane::AccessDenied"), std::string::npos);
}

TEST_F(SecurityTest, ALinkBetweenTwoTopicsOfOneInstanceForwardsUnderItsRules) {
    // Instance b's own certificate may publish nowhere: its forwards to
    // itself pass because they come from its own process.
    TessaryProcess* b = secureHost("self", "instance-b", writeFile("rules.acl", kRules));
    b->start();
    ServiceClient admin(identity("admin"), "ssl://127.0.0.1:0");
    auto manager = admin.manager(managerOf(*b));
    auto up = manager->createTopic("up");
    auto down = manager->createTopic("down");
    up->link(down, 0);
    auto [received, prx] = admin.addCountingSubscriber("down-sub");
    down->subscribe(onewayQoS(), prx);
    publish(up->getPublisher(), "forwarded", makePayload(1, 1));
    ASSERT_TRUE(received->waitForCount(1, kDeliveryDeadline)) << logOf(*b);
    EXPECT_EQ(b->log().find("may not publish"), std::string::npos) << logOf(*b);
}

TEST_F(SecurityTest, EachBadHandshakeWithTheServiceIsRefusedAndLoggedOnce) {
    // Without a rules file no access rule can deny a call, so the refusals seen here come from the
    // handshake.
    TessaryProcess* host = secureHost("handshakes", "instance-b", "");
    // The plain client case expects this same number in its warning, so the two have to change
    // together.
    host->setProperty("Zul.SSL.HandshakeTimeout", "300");
    host->setProperty("Zul.Warn.Interval", "0");
    host->start();
    const std::string ssl = managerOf(*host);
    const std::string tcp = "Corvane/TopicManager @ tcp://127.0.0.1:" + std::to_string(host->managerPort());
    // Replacing the CA after identity() lets a certificate and the trusted CA come from different
    // authorities: admin with the other CA distrusts the service, while rogue with the usual CA is
    // distrusted by it.
    auto with = [](const std::string& name, const std::string& ca) {
        auto p = identity(name);
        p["Zul.SSL.CAFile"] = ca;
        return p;
    };
    struct Case {
        const char* what;
        std::map<std::string, std::string> client;
        std::string proxy;
        const char* clientError;
        const char* serviceWarning;
    };
    // The side that rejects a certificate reports the verify error and its peer sees the matching
    // alert. When the client trusts another CA, the client has `certificate verify failed` and the
    // service `alert unknown ca`; for a client certificate of another CA it is the other way
    // round.
    const std::vector<Case> cases = {
        {"plain client",
         {{"Zul.RetryIntervals", "-1"}},
         tcp,
         "if it listens on ssl, use an ssl:// endpoint",
         "no handshake within 300 ms"},
        {"client trusts another CA", with("admin", pki_->otherCa()), ssl, "certificate verify failed",
         "alert unknown ca"},
        {"client certificate of another CA", with("rogue", pki_->ca()), ssl, "alert unknown ca",
         "certificate verify failed (unable to get local issuer certificate)"},
        {"expired client certificate", with("expired", pki_->ca()), ssl, "alert certificate expired",
         "certificate verify failed (certificate has expired)"},
        {"no client certificate",
         {{"Zul.SSL.CAFile", pki_->ca()}, {"Zul.RetryIntervals", "-1"}},
         ssl,
         "alert certificate required",
         "peer did not return a certificate"},
    };
    std::size_t warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceClient client(c.client);
        // manager() makes the client's first remote call, so this is where the connection is
        // opened and the handshake fails.
        const std::string result = outcome([&] { client.manager(c.proxy); });
        EXPECT_NE(result.find(c.clientError), std::string::npos) << result;
        // The service may log later than the client fails, so the line has to be waited for before
        // the count below.
        ASSERT_TRUE(host->waitForLog(c.serviceWarning, std::chrono::seconds(10))) << logOf(*host);
        ++warnings;
        // One warning line each, and the service serves on.
        ServiceClient good(identity("admin"));
        EXPECT_NO_THROW(good.manager(ssl)->retrieveAllTopics());
        std::size_t lines = 0;
        std::istringstream log(host->currentLog());
        // The comparison adds 1 for a matching line and 0 otherwise. The whole log is counted
        // again each time, so after the third case the total must be 3, which also shows that the
        // good clients added none.
        for (std::string line; std::getline(log, line);) lines += line.find("TLS handshake from") != std::string::npos;
        EXPECT_EQ(lines, warnings) << logOf(*host);
    }
}

TEST_F(SecurityTest, ARulesFileThatDoesNotParseStopsTheStart) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The messages start with a colon because the file's path is put in front of them when they
    // are compared. Line numbers start at 1 and include blank and comment lines: in the second
    // text the blank line is 1, the comment 2, and `deny` is reported at 3.
    const std::vector<Case> cases = {
        {"allow all on * to anyone\nallow publsh on * to anyone\n", ":2: unknown action `publsh'"},
        {"\n# fine\ndeny all on * to anyone\n", ":3: expected `allow ACTIONS on PATTERN to WHO', found `deny'"},
        {"allow all on * to subject CN=x\n", ":1: expected `subject \"TEXT\"' with the subject in double quotes"},
        {"allow all on * to subject \"CN=x\n", ":1: missing closing `\"'"},
        {"allow all on * to everybody\n", ":1: expected `anyone', `loopback' or `subject \"TEXT\"' after `to'"},
    };
    // A file that is not there names the property that gave it.
    const std::string missing = (dir_.path() / "missing.acl").string();
    TessaryProcess* without = secureHost("missing", "instance-b", missing);
    try {
        without->start();
        // Reached when start() did not throw. The failure is recorded without leaving the test, so
        // the cases below still run.
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& ex) {
        EXPECT_NE(std::string(ex.what()).find(missing + ": cannot read the access rules; check Corvane.Access.File"),
                  std::string::npos)
            << ex.what();
    }

    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = writeFile("bad" + std::to_string(k) + ".acl", c.text);
        // The number goes up only here, after the file name has used it, so file bad0.acl belongs
        // to host folder bad0, and no case reuses another's folder.
        TessaryProcess* host = secureHost("bad" + std::to_string(k++), "instance-b", file);
        try {
            host->start();
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& ex) {
            EXPECT_NE(std::string(ex.what()).find(file + c.message), std::string::npos) << ex.what();
        }
    }
}

}  // namespace
}  // namespace CorvaneE2E
