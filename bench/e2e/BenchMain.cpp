// corvane-bench: end-to-end figures of a running Corvane service, with
// publishers and subscribers in processes of their own (this program
// started again in those roles).
//
//     corvane-bench --manager "Corvane/TopicManager @ tcp://127.0.0.1:10000"
//                   --service-pid PID

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "Coordinator.h"
#include "Roles.h"

// Parses the command line into two option structs and runs the program in one of three ways.
// Started by hand, with no --role, it becomes the coordinator, which starts this same executable
// again with --role subscriber or --role publisher and reads the answers those processes print. An
// exception from any of the three ends as one line on standard error and exit code 1.
int main(int argc, char* argv[]) {
    CLI::App app{
        "Measures a running Corvane service end to end: delivered events per second, "
        "latency, and the service's resident memory."};
    CorvaneBench::BenchOptions bench;
    CorvaneBench::RoleOptions role;
    std::string roleName;
    app.add_option("--manager", bench.manager, "Proxy of the service's topic manager")->required();
    app.add_option("--service-pid", bench.servicePid, "Process id of the service, for VmRSS");
    // runCoordinator looks for each name as a substring of this text, so the order given here does
    // not change the order of the runs, and an unknown name selects nothing.
    app.add_option("--scenarios", bench.scenarios,
                   "Comma-separated: idle-connections, throughput, datagram, mixed, latency, memory")
        ->capture_default_str();
    app.add_option("--deliveries", bench.deliveries, "Delivered events per throughput run")->capture_default_str();
    app.add_option("--mix-events", bench.mixEvents, "Events published per mixed run")->capture_default_str();
    app.add_option("--mix-rate", bench.mixRate,
                   "Events per second of the paced mixed runs (after the unpaced ones); 0 for none")
        ->capture_default_str();
    app.add_option("--size", bench.size, "In-parameter bytes of each event")->capture_default_str();
    app.add_option("--latency-rate", bench.latencyRate, "Events per second of the latency run")->capture_default_str();
    app.add_option("--latency-seconds", bench.latencySeconds, "Length of the latency run")->capture_default_str();
    app.add_option("--idle-subscribers", bench.idleSubscribers, "Subscribers on one topic for the memory figure")
        ->capture_default_str();
    app.add_option("--connected-subscribers", bench.connectedSubscribers,
                   "Subscribers each on an adapter of its own, so each on a connection of its own "
                   "from the service, for the memory figure")
        ->capture_default_str();
    app.add_option("--topics", bench.topics, "Topics for the memory figure")->capture_default_str();
    app.add_option("--timeout", bench.timeoutSeconds, "Bound of every wait, in seconds")->capture_default_str();
    // The roles, used by the program when it starts itself again.
    auto* roles = app.add_option_group("roles", "used internally");
    roles->add_option("--role", roleName, "publisher or subscriber");
    roles->add_option("--topic", role.topic);
    roles->add_option("--objects", role.objects);
    roles->add_flag("--shared-adapter", role.sharedAdapter);
    roles->add_option("--qos", role.qos);
    roles->add_option("--expect", role.expect);
    roles->add_flag("--latency", role.latency);
    roles->add_option("--publishers", role.publishers);
    roles->add_option("--events", role.events);
    roles->add_option("--form", role.form);
    roles->add_option("--rate", role.rate);
    roles->add_option("--quiet-ms", role.quietMs);
    roles->add_option("--hold-ms", role.holdMs);
    // On a parse error or --help this macro prints the message and returns from main with CLI11's
    // exit code, so nothing below runs without a manager.
    CLI11_PARSE(app, argc, argv);

    try {
        // These three options are bound to `bench` alone, yet a role process gets them on its
        // command line too; without the copies it would run with the defaults of RoleOptions.
        role.manager = bench.manager;
        role.size = bench.size;
        role.timeoutSeconds = bench.timeoutSeconds;
        if (roleName == "subscriber") return CorvaneBench::runSubscriberRole(role);
        if (roleName == "publisher") return CorvaneBench::runPublisherRole(role);
        return CorvaneBench::runCoordinator(bench);
    } catch (const std::exception& ex) {
        // Standard output of a role process is the pipe its coordinator reads answers from, so
        // errors must stay off it.
        std::cerr << "corvane-bench: " << ex.what() << std::endl;
        return 1;
    }
}
