#pragma once

#include "ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace CorvaneTest {

// One tessary process running the default service "Corvane" from a given
// host program and configuration file, on free loopback ports and with its
// database in a folder of its own. Used by one test thread.
class ServiceInstance {
public:
    // Starts the host and blocks until it prints "tessary: ready"; raises
    // std::runtime_error with its output when it ends or is not ready in time.
    ServiceInstance(const std::string& tessary, const std::string& config,
                    std::vector<std::string> extraArgs = {});
    // SIGTERM, and blocks until it has ended.
    ~ServiceInstance();

    // "Corvane/TopicManager @ tcp://127.0.0.1:<port>"
    std::string managerProxy() const;
    int managerPort() const { return managerPort_; }
    std::string output() const { return process_->out() + process_->err(); }

private:
    TempDir home_;
    int managerPort_;
    int publishPort_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace CorvaneTest
