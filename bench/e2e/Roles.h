#pragma once

#include <string>

namespace CorvaneBench {

// What a role process is told on its command line.
struct RoleOptions {
    std::string manager;  // topic manager proxy text
    std::string topic;    // topic name
    // Subscriber role.
    int objects = 1;             // subscriber objects in this process
    bool sharedAdapter = false;  // all objects on one adapter (one connection)
    // "oneway", "batch", "datagram" or "batch-datagram" (the last two
    // subscribe a datagram proxy on a UDP endpoint).
    std::string qos = "oneway";
    long quietMs = 2000;   // datagram forms: the end of arrivals
    long expect = 0;       // events each object waits for
    bool latency = false;  // record end-to-end latencies
    long holdMs = 0;       // how long the subscriptions stay after the result
    // Publisher role.
    int publishers = 1;           // threads, each with its own communicator
    long events = 0;              // events per publisher
    int size = 64;                // in-parameter bytes
    std::string form = "oneway";  // "oneway" or "batch"
    long rate = 0;                // events/s over all publishers; 0: as fast as possible
    // Both.
    int timeoutSeconds = 120;
};

// The subscriber role: subscribes its objects to the topic, writes
// "ready", waits until each got `expect` events or the timeout passed (a
// datagram subscriber also stops once nothing arrived for `quietMs`),
// writes "result <delivered> <first ns> <last ns>" (steady clock) and, with
// `latency`, "latency <count> <p50 ns> <p99 ns> <p99.9 ns>"; then, after
// `holdMs`, unsubscribes. Returns the exit code.
int runSubscriberRole(const RoleOptions& options);

// The publisher role: publishes `events` events from each publisher, each
// carrying its send time, and writes "result <start ns> <end ns> <sent>".
int runPublisherRole(const RoleOptions& options);

// Steady-clock nanoseconds, comparable between processes of one machine.
long long nowNs();

}  // namespace CorvaneBench
