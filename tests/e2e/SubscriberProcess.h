#pragma once

#include <Zul/Zul.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"

namespace CorvaneE2E {

using CorvaneTestSupport::ChildProcess;

// The subscriber helper program in a process of its own (see
// SubscriberMain.cpp), for a test that stops or kills a subscriber while
// events flow. Owned by one test thread.
class SubscriberProcess {
public:
    // Starts it, its object named "e2e/<name>", with its log in `folder`,
    // and blocks until it printed its
    // proxy. Raises std::runtime_error when it does not within the deadline.
    SubscriberProcess(const std::filesystem::path& folder, const std::string& name);

    // Its object's proxy text.
    const std::string& proxyText() const noexcept { return proxyText_; }
    ChildProcess& process() noexcept { return *process_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string proxyText_;
};

}  // namespace CorvaneE2E
