#pragma once

#include "e2e/CountingSubscriber.h"
#include "e2e/ServiceClient.h"
#include "e2e/TempDir.h"
#include "e2e/TessaryProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace CorvaneE2E {

// Generous bounds for waiting on deliveries: they pass at once when things
// work and only bound a failing test.
constexpr std::chrono::milliseconds kDeliveryDeadline = std::chrono::seconds(20);
// How long a test watches for something that must not arrive, after a
// later event of the same path has arrived.
constexpr std::chrono::milliseconds kQuietPeriod = std::chrono::milliseconds(300);

// A test with one temporary folder, hosts made in it on demand, and the
// test's own client.
class E2ETest : public ::testing::Test {
protected:
    // A host (not yet started) with its own sub-folder of the test's folder.
    std::unique_ptr<TessaryProcess> makeHost(const std::string& folder,
                                             const std::string& serviceName = "Corvane") {
        auto home = dir_.path() / folder;
        std::filesystem::create_directories(home);
        return std::make_unique<TessaryProcess>(home, serviceName);
    }

    // The service's log, attached to a failure message.
    static std::string logOf(const TessaryProcess& host) {
        return "\n--- log of " + host.serviceName() + " ---\n" + host.log();
    }

    TempDir dir_;
    ServiceClient client_;
};

}  // namespace CorvaneE2E
