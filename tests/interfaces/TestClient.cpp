// A client of the public interfaces that links only the client library and
// the middleware: calls every TopicManager and Topic operation of the test
// server whose endpoints it is given, checks the answers, and exits with 0
// when all of them were right (1 otherwise, each wrong answer on stderr).
#include <Corvane/Corvane.h>
#include <Zul/Zul.h>

#include <iostream>
#include <string>

namespace {

// Counts wrong answers for the whole run. main turns a nonzero count into exit code 1 at the end.
int failures = 0;

// Reports and carries on, so one run can list several wrong answers instead of stopping at the
// first.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "wrong: " << what << std::endl;
        ++failures;
    }
}

// Only E is caught here. An exception of another type passes through to main, which prints it and
// exits with 1, skipping the remaining checks.
template <typename E, typename Call>
void expectRaises(Call&& call, const std::string& name, const std::string& what) {
    try {
        call();
        check(false, what + " raised nothing");
    } catch (const E& ex) {
        check(ex.name == name, what + " raised the wrong name " + ex.name);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // Exit code 2 keeps a wrong command line apart from failed checks, which give 1.
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " ENDPOINTS" << std::endl;
        return 2;
    }
    const std::string endpoints = argv[1];
    try {
        Zul::CommunicatorPtr communicator = Zul::initialize();
        auto manager =
            Corvane::TopicManagerPrx::checkedCast(communicator->stringToProxy("Test/TopicManager @ " + endpoints));
        check(bool(manager), "the manager is a TopicManager");

        // The test server returns a proxy for "news" without adding a servant for it, so only the
        // identity is examined and no operation is called on it.
        Corvane::TopicPrx created = manager->createTopic("news");
        check(created && created->zul_getIdentity().name == "news", "createTopic");
        expectRaises<Corvane::TopicExists>([&] { manager->createTopic("taken"); }, "taken", "createTopic(taken)");
        Corvane::TopicPrx topic = manager->retrieveTopic("topic");
        check(topic && topic->zul_getIdentity().name == "topic", "retrieveTopic");
        expectRaises<Corvane::NoSuchTopic>([&] { manager->retrieveTopic("missing"); }, "missing",
                                           "retrieveTopic(missing)");
        Corvane::TopicDict all = manager->retrieveAllTopics();
        // The size is tested first because operator[] inserts a missing key. Evaluated earlier,
        // all["topic"] could itself bring the count up to 2.
        check(all.size() == 2 && all.count("plain") && all["topic"] == topic, "retrieveAllTopics");
        Zul::ChecksumDict sums = manager->getInterfaceChecksums();
        check(sums.count("::Corvane::Topic") && sums.count("::Corvane::TopicManager"), "getInterfaceChecksums");

        check(topic->getName() == "topic", "getName");
        Zul::ObjectPrx publisher = topic->getPublisher();
        // The server builds this identity as name "publish" in a category equal to the topic's
        // name.
        check(publisher && publisher->zul_getIdentity().category == "topic", "getPublisher");
        // No servant is registered as "sub". The server only writes the proxy's text into its
        // record, so nothing has to answer there.
        Zul::ObjectPrx subscriber = communicator->stringToProxy("sub @ " + endpoints);
        topic->subscribe({{"reliability", "oneway"}}, subscriber);
        topic->unsubscribe(subscriber);
        Corvane::TopicPrx plain = all["plain"];
        topic->link(plain, 3);
        // The server keys links by the linked topic's name, so a different cost does not make this
        // a new link. The exception carries that name.
        expectRaises<Corvane::LinkExists>([&] { topic->link(plain, 4); }, "plain", "second link");
        Corvane::LinkInfoSeq links = topic->getLinkInfoSeq();
        // Cost 3, not 4, shows that the refused second link left the stored entry unchanged.
        check(links.size() == 1 && links[0].topic == plain && links[0].name == "plain" && links[0].cost == 3,
              "getLinkInfoSeq");
        topic->unlink(plain);
        expectRaises<Corvane::NoSuchLink>([&] { topic->unlink(plain); }, "plain", "second unlink");
        // The servant merely records this call and stays registered, but it comes last so that the
        // earlier checks do not depend on that.
        topic->destroy();
        communicator->destroy();
    } catch (const std::exception& ex) {
        std::cerr << "failed: " << ex.what() << std::endl;
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
