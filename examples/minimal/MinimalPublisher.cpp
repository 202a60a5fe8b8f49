// The smallest publisher: one tick of the clock interface on the topic
// "time" of the topic manager given as the first argument (default: the
// service on this machine). Middleware options (--Zul.*) may follow.
#include <Clock.h>
#include <Corvane/Publisher.h>
#include <Zul/Zul.h>

int main(int argc, char* argv[]) {
    auto communicator = Zul::initialize(argc, argv);
    auto manager = Corvane::TopicManagerPrx::uncheckedCast(
        communicator->stringToProxy(argc > 1 ? argv[1] : "Corvane/TopicManager @ tcp://127.0.0.1:10000"));
    Corvane::Publisher<Clock::ClockPrx> clock(manager, "time");
    clock->tick("12:00:00");
    clock.close();  // returns once the tick has reached the service
    communicator->destroy();
}
