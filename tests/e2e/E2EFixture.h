#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/CountingSubscriber.h"
#include "e2e/ServiceClient.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TessaryProcess.h"

namespace CorvaneE2E {

using CorvaneTestSupport::ChildProcess;
using CorvaneTestSupport::describeStatus;
using CorvaneTestSupport::TempDir;
using CorvaneTestSupport::TessaryProcess;
using CorvaneTestSupport::traceLines;

// The lines of a log that sanitizers wrote ("" when there are none).
inline std::string sanitizerReports(const std::string& log) {
    std::string reports;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
            reports += line + "\n";
        }
    }
    return reports;
}

// Generous bounds for waiting on deliveries: they pass at once when things
// work and only bound a failing test.
constexpr std::chrono::milliseconds kDeliveryDeadline = std::chrono::seconds(20);

// A test with one temporary folder, hosts made in it on demand, and the
// test's own client. At its end every host is stopped and its output is
// checked for sanitizer reports, so that a race, a leak or undefined
// behaviour in the service fails the test that caused it.
class E2ETest : public ::testing::Test {
protected:
    // A host (not yet started) with its own sub-folder of the test's folder;
    // it belongs to the fixture and lives until the test's end.
    TessaryProcess* makeHost(const std::string& folder, const std::string& serviceName = "Corvane") {
        auto home = dir_.path() / folder;
        std::filesystem::create_directories(home);
        hosts_.push_back(std::make_unique<TessaryProcess>(home, serviceName));
        return hosts_.back().get();
    }

    void TearDown() override {
        for (auto& host : hosts_) {
            host->stop();
            EXPECT_EQ(sanitizerReports(host->log()), "") << logOf(*host);
        }
    }

    // The service's log, attached to a failure message.
    static std::string logOf(const TessaryProcess& host) {
        return "\n--- log of " + host.serviceName() + " ---\n" + host.log();
    }

    TempDir dir_{"corvane-e2e"};
    std::vector<std::unique_ptr<TessaryProcess>> hosts_;
    ServiceClient client_;
};

}  // namespace CorvaneE2E
