// The smallest subscriber: prints the ticks of the topic "time" of the
// topic manager given as the first argument (default: the service on this
// machine) until Enter is pressed or its input ends; the subscription keeps itself
// while the service restarts and unsubscribes at the end.
#include <Clock.h>
#include <Corvane/Subscription.h>
#include <Zul/Zul.h>

#include <iostream>

struct ClockI : Clock::Clock {
    void tick(const std::string& time, const Zul::Current&) override { std::cout << "tick " << time << std::endl; }
};

int main(int argc, char* argv[]) {
    auto communicator = Zul::initialize(argc, argv);
    auto manager = Corvane::TopicManagerPrx::uncheckedCast(
        communicator->stringToProxy(argc > 1 ? argv[1] : "Corvane/TopicManager @ tcp://127.0.0.1:10000"));
    Corvane::Subscription subscription(manager, "time", new ClockI);
    std::cin.get();
    subscription.close();  // unsubscribes
    communicator->destroy();
}
