// A subscriber in a process of its own, for tests that stop or kill a
// subscriber while the service delivers to it. It serves one object that
// takes any operation on a loopback TCP port chosen by the system, prints
// "proxy: <proxy text>" once it is ready, counts what it receives, prints
// "marked: <count>" for each operation "e2e_mark" (not counted), and on
// SIGTERM or SIGINT prints "received: <count>" and ends.
//
//     corvane-e2e-subscriber [--E2E.Name=NAME] [--Key=Value ...]
//
// The object's identity is "e2e/NAME" (NAME "sink" by default).

#include <Zul/Zul.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace {

class Sink : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq&, const Zul::Current& current) override {
        if (current.operation == "e2e_mark") {
            // Dispatched in order after everything sent before it on the
            // connection: the count so far is all of that.
            std::cout << "marked: " << received() << std::endl;
            return true;
        }
        received_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    long received() const { return received_.load(std::memory_order_relaxed); }

private:
    std::atomic<long> received_{0};
};

}  // namespace

int main(int argc, char* argv[]) {
    // The stop signals are taken by sigwait on this thread only; every
    // thread the communicator starts inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        // Every argument is a property, E2E.Name among them.
        Zul::InitOptions init;
        init.properties = Zul::createProperties(argc, argv);
        Zul::CommunicatorPtr communicator = Zul::initialize(init);
        auto adapter = communicator->createObjectAdapterWithEndpoints("Subscriber", "tcp://127.0.0.1:0");
        ZulUtil::Handle<Sink> sink = new Sink;
        const std::string name = communicator->getProperties()->getProperty("E2E.Name", "sink");
        auto prx = adapter->add(sink, Zul::Identity{name, "e2e"});
        adapter->activate();
        std::cout << "proxy: " << communicator->proxyToString(prx) << std::endl;
        int sig = 0;
        sigwait(&stopSignals, &sig);
        std::cout << "received: " << sink->received() << std::endl;
        communicator->destroy();
    } catch (const std::exception& ex) {
        std::cerr << "corvane-e2e-subscriber: " << ex.what() << std::endl;
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
