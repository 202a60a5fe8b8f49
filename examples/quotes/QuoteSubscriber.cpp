// The quote subscriber: subscribes a Ticker servant to the topic "quotes"
// and prints every quote, until Ctrl-C or --count quotes; then it
// unsubscribes.
//
//     corvane-quote-subscriber [--manager PROXY] [--topic NAME]
//                              [--endpoints ENDPOINTS] [--count N]

#include <Corvane/Subscription.h>
#include <Quotes.h>
#include <Zul/Zul.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <iostream>

namespace {

// Quotes are printed from quote() while main is parked in sigwait, so the calls arrive on other
// threads. Reaching the limit is turned into a SIGTERM to the process itself, so a counted run and
// Ctrl-C leave through the same close and destroy steps in main.
class TickerI : public Quotes::Ticker {
public:
    explicit TickerI(int limit) : limit_(limit) {}

    void quote(const Quotes::Quote& q, const Zul::Current&) override {
        std::cout << "quote " << q.symbol << " " << q.price << " volume " << q.volume << " recent";
        for (double p : q.recent) std::cout << " " << p;
        std::cout << std::endl;
        // A limit of 0 short-circuits, so nothing is counted. The test is for equality so that the
        // signal goes out once: with a limit of 3 the third quote sends it, while a fourth
        // arriving during shutdown makes the count 4 and is only printed.
        if (limit_ > 0 && ++received_ == limit_) ::kill(::getpid(), SIGTERM);
    }

private:
    const int limit_;
    // Atomic, so that overlapping calls each get a distinct count and exactly one of them matches
    // the limit.
    std::atomic<int> received_{0};
};

}  // namespace

int main(int argc, char* argv[]) {
    std::string manager = "Corvane/TopicManager @ tcp://127.0.0.1:10000";
    std::string topicName = "quotes";
    // Port 0 lets the system pick a free port; the loopback address can be reached only from this
    // machine.
    std::string endpoints = "tcp://127.0.0.1:0";
    int count = 0;
    CLI::App app("Prints the stock quotes published on a Corvane topic.", "corvane-quote-subscriber");
    app.add_option("--manager", manager, "The topic manager's proxy");
    app.add_option("--topic", topicName, "The topic to subscribe to");
    app.add_option("--endpoints", endpoints, "Where this subscriber receives the quotes");
    app.add_option("--count", count, "Stop after this many quotes (0: at Ctrl-C)")->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before Zul::initialize, since threads inherit the mask of their creator. A thread
    // with SIGTERM unblocked could take it with the default action, ending the process before it
    // unsubscribes.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        Zul::StringSeq args{"--Corvane.Subscription.Endpoints=" + endpoints};
        Zul::CommunicatorPtr communicator = Zul::initialize(args);
        auto topicManager = Corvane::TopicManagerPrx::uncheckedCast(communicator->stringToProxy(manager));
        Corvane::Subscription subscription(topicManager, topicName, new TickerI(count));
        std::cout << "subscribed to topic " << topicName << "; press Ctrl-C to stop" << std::endl;

        int signal = 0;
        // A blocked signal stays pending, so a limit reached before main gets here still ends the
        // wait at once.
        sigwait(&stopSignals, &signal);
        subscription.close();  // unsubscribes
        communicator->destroy();
    } catch (const std::exception& ex) {
        std::cerr << "corvane-quote-subscriber: " << ex.what() << std::endl;
        return 1;
    }
    return 0;
}
