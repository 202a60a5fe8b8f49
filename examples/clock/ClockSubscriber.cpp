// The clock subscriber: subscribes a Clock servant to the topic "time" and
// prints every tick, until Ctrl-C; then it unsubscribes.
//
//     corvane-clock-subscriber [--manager PROXY] [--topic NAME]
//                              [--endpoints ENDPOINTS] [--batch] [--count N]

#include <Clock.h>
#include <Corvane/Subscription.h>
#include <Zul/Zul.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <iostream>

namespace {

// Prints each tick: the servant of the generated Clock interface. After
// `limit` ticks (0: no limit) it ends the program the same way Ctrl-C does,
// by sending the process SIGTERM.
class ClockI : public Clock::Clock {
public:
    explicit ClockI(int limit) : limit_(limit) {}

    void tick(const std::string& time, const Zul::Current&) override {
        std::cout << "tick " << time << std::endl;
        if (limit_ > 0 && ++received_ == limit_) ::kill(::getpid(), SIGTERM);
    }

private:
    const int limit_;
    std::atomic<int> received_{0};
};

}  // namespace

int main(int argc, char* argv[]) {
    std::string manager = "Corvane/TopicManager @ tcp://127.0.0.1:10000";
    std::string topicName = "time";
    std::string endpoints = "tcp://127.0.0.1:0";
    bool batch = false;
    int count = 0;
    CLI::App app("Prints the time published on a Corvane topic.", "corvane-clock-subscriber");
    std::string config;
    app.add_option("--manager", manager, "The topic manager's proxy");
    app.add_option("--config", config,
                   "A configuration file of middleware properties, for instance Zul.SSL.* for ssl endpoints");
    app.add_option("--topic", topicName, "The topic to subscribe to");
    app.add_option("--endpoints", endpoints, "Where this subscriber receives the ticks");
    app.add_flag("--batch", batch, "Batched delivery: ticks arrive in groups");
    app.add_option("--count", count, "Stop after this many ticks (0: at Ctrl-C)")->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    // Ctrl-C and SIGTERM are taken by sigwait below: block them before the
    // middleware starts its threads, which inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        Zul::StringSeq args{"--Corvane.Subscription.Endpoints=" + endpoints};
        if (!config.empty()) args.push_back("--Zul.Config=" + config);
        Zul::CommunicatorPtr communicator = Zul::initialize(args);
        auto topicManager = Corvane::TopicManagerPrx::uncheckedCast(communicator->stringToProxy(manager));

        // The subscription finds or makes the topic, serves the servant on
        // an adapter of its own and subscribes it; it subscribes again when
        // the service restarts, and says so on standard error.
        Corvane::SubscriptionOptions options;
        if (batch) options.qos["reliability"] = "batch";
        options.onStateChange = [](Corvane::SubscriptionState state, const std::string& reason) {
            if (state != Corvane::SubscriptionState::Closed)
                std::cerr << "corvane-clock-subscriber: " << reason << std::endl;
        };
        Corvane::Subscription subscription(topicManager, topicName, new ClockI(count), options);
        std::cout << "subscribed to topic " << topicName << "; press Ctrl-C to stop" << std::endl;

        int signal = 0;
        sigwait(&stopSignals, &signal);

        subscription.close();  // unsubscribes
        communicator->destroy();
    } catch (const ZulUtil::Exception& ex) {
        std::cerr << "corvane-clock-subscriber: " << ex.message() << std::endl;  // one line, no source location
        return 1;
    } catch (const std::exception& ex) {
        std::cerr << "corvane-clock-subscriber: " << ex.what() << std::endl;
        return 1;
    }
    return 0;
}
