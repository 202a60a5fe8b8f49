// The clock publisher: publishes the time once a second on the topic
// "time" (made when it does not exist yet).
//
//     corvane-clock-publisher [--manager PROXY] [--topic NAME] [--delivery FORM]
//                             [--interval MS] [--count N]

#include <Clock.h>
#include <Corvane/Publisher.h>
#include <Zul/Zul.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <ctime>
#include <iostream>
#include <thread>

namespace {

std::string now() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string manager = "Corvane/TopicManager @ tcp://127.0.0.1:10000";
    std::string topicName = "time";
    std::string delivery = "oneway";
    int intervalMs = 1000;
    int count = 0;
    CLI::App app("Publishes the time on a Corvane topic.", "corvane-clock-publisher");
    std::string config;
    app.add_option("--manager", manager, "The topic manager's proxy");
    app.add_option("--config", config,
                   "A configuration file of middleware properties, for instance Zul.SSL.* for ssl endpoints");
    app.add_option("--topic", topicName, "The topic to publish on");
    app.add_option("--delivery", delivery, "oneway, batched, datagram or batched-datagram");
    app.add_option("--interval", intervalMs, "Milliseconds between ticks")->check(CLI::NonNegativeNumber);
    app.add_option("--count", count, "Ticks to publish (0: until stopped)")->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    try {
        Zul::StringSeq args;
        if (!config.empty()) args.push_back("--Zul.Config=" + config);
        Zul::CommunicatorPtr communicator = Zul::initialize(args);
        auto topicManager = Corvane::TopicManagerPrx::uncheckedCast(communicator->stringToProxy(manager));

        // Every call on the topic's publisher object reaches every
        // subscriber. It answers at once and returns nothing, so the ticks go
        // oneway by default: the publisher does not wait for each one.
        Corvane::Publisher<Clock::ClockPrx> clock(topicManager, topicName, Corvane::parseDelivery(delivery));
        for (int n = 0; count == 0 || n < count; ++n) {
            if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            std::string time = now();
            clock->tick(time);
            std::cout << "published tick " << time << std::endl;
        }
        // Sends what is still queued and returns once the service has it.
        clock.close();
        communicator->destroy();
    } catch (const ZulUtil::Exception& ex) {
        std::cerr << "corvane-clock-publisher: " << ex.message() << std::endl;  // one line, no source location
        return 1;
    } catch (const std::exception& ex) {
        std::cerr << "corvane-clock-publisher: " << ex.what() << std::endl;
        return 1;
    }
    return 0;
}
