#pragma once

#include <string>

namespace CorvaneBench {

struct BenchOptions {
    std::string manager;  // topic manager proxy text
    long servicePid = 0;  // for the memory figures; 0: skipped
    std::string scenarios = "throughput,latency,memory";
    long deliveries = 1000000;  // delivered events per throughput run
    int size = 64;              // in-parameter bytes
    long mixEvents = 200000;    // events published per mixed run
    long mixRate = 20000;       // events/s of the paced mixed runs; 0: none
    long latencyRate = 10000;   // events/s of the latency run
    int latencySeconds = 10;
    int idleSubscribers = 10000;
    // Subscribers each on an adapter of its own, so each on a connection
    // of its own from the service.
    int connectedSubscribers = 1000;
    int topics = 10000;
    int timeoutSeconds = 120;  // bound of every wait
};

// Runs the chosen scenarios against a running service and prints their
// figures as markdown tables. Returns the exit code.
int runCoordinator(const BenchOptions& options);

}  // namespace CorvaneBench
