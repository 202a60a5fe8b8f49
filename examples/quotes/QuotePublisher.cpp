// The quote publisher: publishes a quote for each of a few symbols every
// round on the topic "quotes", through a batched publisher: the quotes of
// one round travel in one message.
//
//     corvane-quote-publisher [--manager PROXY] [--topic NAME]
//                             [--interval MS] [--count N]

#include <Corvane/Publisher.h>
#include <Quotes.h>
#include <Zul/Zul.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <thread>

int main(int argc, char* argv[]) {
    std::string manager = "Corvane/TopicManager @ tcp://127.0.0.1:10000";
    std::string topicName = "quotes";
    int intervalMs = 1000;
    int count = 0;
    CLI::App app("Publishes stock quotes on a Corvane topic.", "corvane-quote-publisher");
    app.add_option("--manager", manager, "The topic manager's proxy");
    app.add_option("--topic", topicName, "The topic to publish on");
    app.add_option("--interval", intervalMs, "Milliseconds between rounds")->check(CLI::NonNegativeNumber);
    app.add_option("--count", count, "Rounds to publish (0: until stopped)")->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    try {
        Zul::CommunicatorPtr communicator = Zul::initialize();
        auto topicManager = Corvane::TopicManagerPrx::uncheckedCast(communicator->stringToProxy(manager));
        Corvane::Publisher<Quotes::TickerPrx> ticker(topicManager, topicName, Corvane::Delivery::Batched);

        std::vector<Quotes::Quote> book = {{"ACME", 101.5, 0, {}}, {"INIT", 12.25, 0, {}}};
        for (int round = 0; count == 0 || round < count; ++round) {
            if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            for (Quotes::Quote& q : book) {
                q.price += (round % 3 == 0 ? 0.5 : -0.25);
                q.volume += 100;
                q.recent.push_back(q.price);
                if (q.recent.size() > 3) q.recent.erase(q.recent.begin());
                ticker->quote(q);
            }
            // One message for the whole round.
            ticker.flush();
            std::cout << "published round " << round + 1 << std::endl;
        }
        // Sends what is still queued and returns once the service has it.
        ticker.close();
        communicator->destroy();
    } catch (const std::exception& ex) {
        std::cerr << "corvane-quote-publisher: " << ex.what() << std::endl;
        return 1;
    }
    return 0;
}
