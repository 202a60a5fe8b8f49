/*
 * Starts a tessary process on two free loopback ports, with its database under a temporary folder,
 * and stops it when the object goes out of scope. The constructor returns only once the host has
 * reported ready, so a test can connect to managerProxy() at once.
 */
#include "ServiceInstance.h"

#include <csignal>
#include <stdexcept>

namespace CorvaneTest {

ServiceInstance::ServiceInstance(const std::string& tessary, const std::string& config,
                                 std::vector<std::string> extraArgs)
    : managerPort_(freePort()), publishPort_(freePort()) {
    const std::string publish = "127.0.0.1:" + std::to_string(publishPort_);
    std::vector<std::string> argv = {
        tessary,
        "--Zul.Config=" + config,
        "--Corvane.TopicManager.Endpoints=tcp://127.0.0.1:" + std::to_string(managerPort_),
        "--Corvane.Publish.Endpoints=tcp://" + publish + ", udp://" + publish,
        "--Durolith.Home=" + home_.path(),
        // Batched deliveries and link forwards leave every 100 ms.
        "--Corvane.Flush.Timeout=100",
    };
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(ProcessOptions{argv, {}, false});
    if (!process_->waitForOut("tessary: ready", 30s)) {
        // A constructor that throws gets no destructor call, so the child is ended here, before
        // its output goes into the error.
        process_->signal(SIGKILL);
        process_->wait(10s);
        throw std::runtime_error("tessary did not start; its output:\n" + output());
    }
}

ServiceInstance::~ServiceInstance() {
    process_->signal(SIGTERM);
    process_->wait(30s);
}

std::string ServiceInstance::managerProxy() const {
    return "Corvane/TopicManager @ tcp://127.0.0.1:" + std::to_string(managerPort_);
}

}  // namespace CorvaneTest
