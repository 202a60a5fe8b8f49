/*
 * Runs the chosen scenarios one after another against a running service and prints a markdown
 * table for each. A scenario typically creates a topic, starts subscriber processes, waits for
 * their "ready" line, has a publisher process send events or publishes one itself, then reads the
 * "result" and "latency" lines and destroys the topic. The waiting order matters: an event
 * published before a subscriber is ready would be missing from its count. Memory figures come from
 * /proc, so the service must run on this host.
 */
#include "Coordinator.h"

#include <Corvane/Corvane.h>
#include <Zul/Zul.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "RoleProcess.h"
#include "Roles.h"

namespace CorvaneBench {

namespace {

// Scans /proc/PID/status for the VmRSS line. std::stol skips the blanks after the colon and stops
// at the unit, so "VmRSS:   5120 kB" gives 5120. A process that is gone has no such file and ends
// in the exception.
long residentKiB(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("cannot read VmRSS of process " + std::to_string(pid));
}

// Splits an answer line of a role: "result 5 100 900" with the word "result" gives {5, 100, 900}.
// Another first word means the two processes are out of step, so it raises instead of returning
// wrong figures.
std::vector<long long> numbersAfter(const std::string& line, const std::string& word) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first != word) throw std::runtime_error("unexpected answer from a role: " + line);
    std::vector<long long> values;
    for (long long v; in >> v;) values.push_back(v);
    return values;
}

class Coordinator {
public:
    explicit Coordinator(const BenchOptions& o) : o_(o), communicator_(Zul::initialize()) {
        manager_ = Corvane::TopicManagerPrx::checkedCast(communicator_->stringToProxy(o.manager));
        if (!manager_) throw std::runtime_error(o.manager + " is not a topic manager");
    }
    ~Coordinator() { communicator_->destroy(); }

    void throughput() {
        std::cout << "\n### Delivered events per second (" << o_.size << "-byte in-parameters)\n\n"
                  << "| publishers → subscribers | form | events published | delivered | "
                     "seconds | delivered events/s |\n|---|---|---|---|---|---|\n";
        for (const auto* form : {"oneway", "batch"}) {
            for (auto [pubs, subs] : {std::pair{1, 1}, {1, 10}, {1, 100}, {10, 10}}) {
                // The same word serves as publisher form and subscriber QoS, so the hops into the
                // service and out of it are both batched or both not.
                runThroughput(pubs, subs, form, form);
            }
        }
    }

    // Datagram subscribers (UDP endpoints only) fed by oneway publishers;
    // datagrams may be lost, so "delivered" may stay below "published".
    void datagram() {
        std::cout << "\n### Datagram delivery, oneway publishers (" << o_.size << "-byte in-parameters)\n\n"
                  << "| publishers → subscribers | form | events published | delivered | "
                     "seconds | delivered events/s |\n|---|---|---|---|---|---|\n";
        for (const auto* qos : {"datagram", "batch-datagram"}) {
            for (auto [pubs, subs] : {std::pair{1, 1}, {1, 10}, {10, 10}}) {
                // The publisher side stays oneway here; just the hop from the service to the
                // subscribers changes.
                runThroughput(pubs, subs, "oneway", qos);
            }
        }
    }

    // One oneway publisher to a topic with oneway, batched and datagram
    // subscribers at once, each subscriber in a process of its own: what
    // each kind receives, how fast, and how late; as fast as the publisher
    // can, then paced at --mix-rate.
    void mixed() {
        std::vector<long> rates{0};
        if (o_.mixRate > 0) rates.push_back(o_.mixRate);
        for (const long rate : rates) {
            std::cout << "\n### One topic, mixed subscribers, one oneway publisher (" << o_.mixEvents << " events of "
                      << o_.size << " bytes, "
                      << (rate > 0 ? "paced at " + std::to_string(rate) + " events/s" : std::string("unpaced"))
                      << ")\n\n"
                      << "| subscribers | publisher events/s | kind | delivered | delivered events/s | "
                         "worst p50 ms | worst p99 ms |\n|---|---|---|---|---|---|---|\n";
            // Each of the four runs has 15 subscribers in total, so the publisher's rate can be
            // compared across them.
            runMixed({{"oneway", 15}}, rate);
            runMixed({{"batch", 15}}, rate);
            runMixed({{"oneway", 5}, {"batch", 5}, {"datagram", 5}}, rate);
            runMixed({{"datagram", 15}}, rate);
        }
    }

    void latency() {
        const std::string topic = makeTopic();
        // The defaults, 10,000 events/s for 10 seconds, make 100,000 events. The publisher answers
        // after its last event, so --timeout must be longer than --latency-seconds.
        RoleProcess sub(roleArgs("subscriber", topic,
                                 {"--expect", std::to_string(o_.latencyRate * o_.latencySeconds), "--latency"}));
        sub.readLine(timeout());
        RoleProcess pub(roleArgs("publisher", topic,
                                 {"--events", std::to_string(o_.latencyRate * o_.latencySeconds), "--rate",
                                  std::to_string(o_.latencyRate)}));
        pub.readLine(timeout());
        // Skips the "result" line, which a subscriber prints before its "latency" line.
        sub.readLine(timeout());
        // Sample count, then p50, p99 and p99.9 in nanoseconds.
        auto l = numbersAfter(sub.readLine(timeout()), "latency");
        std::cout << "\n### End-to-end latency at " << o_.latencyRate << " events/s, oneway, " << o_.size
                  << "-byte in-parameters\n\n"
                  << "| samples | p50 µs | p99 µs | p99.9 µs |\n|---|---|---|---|\n"
                  << "| " << l[0] << " | " << micro(l[1]) << " | " << micro(l[2]) << " | " << micro(l[3]) << " |\n";
        manager_->retrieveTopic(topic)->destroy();
    }

    // What an idle subscriber costs with its connection open (the peer
    // harness' w5), on a fresh service: the service connects to a
    // subscriber with its first event, so one event goes to each, then the
    // connections stay idle (only heartbeats) for two seconds; the
    // subscriptions stay for four.
    void idleConnections() {
        if (o_.servicePid == 0) {
            std::cout << "\n(idle connection figure skipped: no --service-pid)\n";
            return;
        }
        std::cout << "\n### Resident memory of the service (VmRSS), idle connections\n\n"
                  << "| state | VmRSS KiB | growth KiB | per item KiB |\n|---|---|---|---|\n";
        const long base = residentKiB(o_.servicePid);
        row("before", base, base, 1);
        const std::string topic = makeTopic();
        // Without --shared-adapter the process makes one adapter per object. --hold-ms keeps it
        // alive for 4 seconds after its result, so that the sample taken 2 seconds after that line
        // still finds the connections open.
        RoleProcess sub(
            roleArgs("subscriber", topic,
                     {"--objects", std::to_string(o_.connectedSubscribers), "--expect", "1", "--hold-ms", "4000"}));
        // "ready" comes after the last of the subscriptions, which are made one by one, hence five
        // times the usual bound.
        sub.readLine(std::chrono::seconds(o_.timeoutSeconds * 5));
        Zul::ByteSeq data(o_.size, 1);
        Zul::ByteSeq out;
        manager_->retrieveTopic(topic)->getPublisher()->zul_invoke("event", Zul::OperationMode::Normal, data, out);
        // With --expect 1 the result line comes once as many events as objects have arrived, or
        // when the subscriber's own time is up.
        sub.readLine(timeout());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        row(std::to_string(o_.connectedSubscribers) +
                " idle subscribers, each on a connection of its own, after one event to each",
            residentKiB(o_.servicePid), base, o_.connectedSubscribers);
        manager_->retrieveTopic(topic)->destroy();
        manager_->retrieveAllTopics();  // reaps
    }

    void memory() {
        if (o_.servicePid == 0) {
            std::cout << "\n(memory figures skipped: no --service-pid)\n";
            return;
        }
        std::cout << "\n### Resident memory of the service (VmRSS)\n\n"
                  << "| state | VmRSS KiB | growth KiB | per item KiB |\n|---|---|---|---|\n";
        const long base = residentKiB(o_.servicePid);
        row("before", base, base, 1);
        {
            // `sub` ends with this block, and its process with it, before the topics are measured.
            const std::string topic = makeTopic();
            // --shared-adapter puts all the objects behind one endpoint, so this figure is about
            // subscriptions and not, as in idleConnections(), about connections.
            RoleProcess sub(
                roleArgs("subscriber", topic,
                         {"--objects", std::to_string(o_.idleSubscribers), "--shared-adapter", "--expect", "1"}));
            sub.readLine(std::chrono::seconds(o_.timeoutSeconds * 5));
            const long idle = residentKiB(o_.servicePid);
            row(std::to_string(o_.idleSubscribers) + " idle subscribers on one topic", idle, base, o_.idleSubscribers);
            Zul::ByteSeq data(o_.size, 1);
            Zul::ByteSeq out;
            manager_->retrieveTopic(topic)->getPublisher()->zul_invoke("event", Zul::OperationMode::Normal, data, out);
            sub.readLine(timeout());
            const long delivered = residentKiB(o_.servicePid);
            // Growth is still counted from the first sample, so this row contains the one above
            // it.
            row("the same after one event to each", delivered, base, o_.idleSubscribers);
            manager_->retrieveTopic(topic)->destroy();
        }
        manager_->retrieveAllTopics();  // reaps
        // A new base, so that memory the service kept from the subscriber half is not charged to
        // the topics.
        const long before = residentKiB(o_.servicePid);
        std::vector<Corvane::TopicPrx> made;
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + std::chrono::seconds(o_.timeoutSeconds * 5);
        // The loop gives up at the deadline; the row then reports and divides by the topics really
        // made, not by --topics.
        for (int i = 0; i < o_.topics && std::chrono::steady_clock::now() < deadline; ++i) {
            made.push_back(manager_->createTopic(newTopic()));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        row(std::to_string(made.size()) + " topics (made in " + fixed(seconds, 1) + " s)", residentKiB(o_.servicePid),
            before, static_cast<long>(made.size()));
        for (const auto& t : made) t->destroy();
        manager_->retrieveAllTopics();
    }

private:
    struct Group {
        std::string qos;
        int subscribers;
    };

    // Starts one process per subscriber in the order of the groups and reads the answers in that
    // same order, so `next` can run on across groups: with groups of 5, 5 and 5 the second takes
    // processes 5 to 9.
    void runMixed(const std::vector<Group>& groups, long rate) {
        const std::string topic = makeTopic();
        std::vector<std::unique_ptr<RoleProcess>> subscribers;
        std::string label;
        for (const Group& g : groups) {
            label += (label.empty() ? "" : " + ") + std::to_string(g.subscribers) + " " + g.qos;
            for (int i = 0; i < g.subscribers; ++i) {
                subscribers.push_back(std::make_unique<RoleProcess>(roleArgs(
                    "subscriber", topic, {"--qos", g.qos, "--expect", std::to_string(o_.mixEvents), "--latency"})));
            }
        }
        for (auto& s : subscribers) s->readLine(timeout());
        RoleProcess publisher(
            roleArgs("publisher", topic, {"--events", std::to_string(o_.mixEvents), "--rate", std::to_string(rate)}));
        // Start and end time in nanoseconds, then the number of events sent.
        auto p = numbersAfter(publisher.readLine(timeout()), "result");
        const double pubSeconds = double(p[1] - p[0]) / 1e9;
        std::size_t next = 0;
        for (const Group& g : groups) {
            long long delivered = 0;
            long long last = 0;
            long long p50 = 0;
            long long p99 = 0;
            for (int i = 0; i < g.subscribers; ++i, ++next) {
                // Arrived count, first and last arrival; the latency line must be read after it,
                // as the subscriber prints them in this order.
                auto r = numbersAfter(subscribers[next]->readLine(timeout()), "result");
                auto l = numbersAfter(subscribers[next]->readLine(timeout()), "latency");
                delivered += r[0];
                last = std::max(last, r[2]);
                // The worst subscriber of the group, not a percentile over the samples of all.
                p50 = std::max(p50, l[1]);
                p99 = std::max(p99, l[2]);
            }
            // Runs from the publisher's start to the last arrival in the group. If nothing
            // arrived, `last` stays 0, the difference is negative and the rate prints as 0.
            const double seconds = double(last - p[0]) / 1e9;
            std::cout << "| " << label << " | " << fixed(pubSeconds > 0 ? double(p[2]) / pubSeconds : 0, 0) << " | "
                      << g.qos << " | " << delivered << " | " << fixed(seconds > 0 ? double(delivered) / seconds : 0, 0)
                      << " | " << fixed(double(p50) / 1e6, 2) << " | " << fixed(double(p99) / 1e6, 2) << " |"
                      << std::endl;
        }
        manager_->retrieveTopic(topic)->destroy();
    }

    void runThroughput(int pubs, int subs, const std::string& form, const std::string& qos) {
        // Shares out the wanted deliveries: 1,000,000 over 10 publishers and 10 subscribers is
        // 10,000 events per publisher, as each event is delivered 10 times. The floor can raise
        // the total: with --deliveries 50000 the same run sends 1,000 each instead of 500.
        const long perPublisher = std::max(1000L, o_.deliveries / (long(pubs) * subs));
        const std::string topic = makeTopic();
        // Up to 10 subscriber processes; each object has an adapter, and so a
        // connection from the service, of its own.
        const int procs = std::min(subs, 10);
        std::vector<std::unique_ptr<RoleProcess>> subscribers;
        for (int i = 0; i < procs; ++i) {
            // The first subs % procs processes take one object more: 25 subscribers would give
            // five processes 3 objects and five processes 2.
            const int objects = subs / procs + (i < subs % procs ? 1 : 0);
            // --expect is counted per object; the subscriber multiplies it by its number of
            // objects.
            subscribers.push_back(
                std::make_unique<RoleProcess>(roleArgs("subscriber", topic,
                                                       {"--objects", std::to_string(objects), "--qos", qos, "--expect",
                                                        std::to_string(perPublisher * pubs)})));
        }
        for (auto& s : subscribers) s->readLine(timeout());
        RoleProcess publisher(
            roleArgs("publisher", topic,
                     {"--publishers", std::to_string(pubs), "--events", std::to_string(perPublisher), "--form", form}));
        auto p = numbersAfter(publisher.readLine(timeout()), "result");
        long long delivered = 0;
        long long last = 0;
        for (auto& s : subscribers) {
            auto r = numbersAfter(s->readLine(timeout()), "result");
            delivered += r[0];
            last = std::max(last, r[2]);
        }
        const double seconds = double(last - p[0]) / 1e9;
        std::cout << "| " << pubs << " → " << subs << " | " << qos << " | " << p[2] << " | " << delivered << " | "
                  << fixed(seconds, 2) << " | " << fixed(seconds > 0 ? double(delivered) / seconds : 0, 0) << " |"
                  << std::endl;
        manager_->retrieveTopic(topic)->destroy();
    }

    // Puts the options common to both roles in front of `extra`. A child takes its settings from
    // this list, so an option left out falls back to its default there.
    std::vector<std::string> roleArgs(const std::string& role, const std::string& topic,
                                      std::vector<std::string> extra) const {
        std::vector<std::string> args{"--role",    role,
                                      "--manager", o_.manager,
                                      "--topic",   topic,
                                      "--size",    std::to_string(o_.size),
                                      "--timeout", std::to_string(o_.timeoutSeconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Creates a topic with a new name and returns the name.
    std::string makeTopic() {
        std::string name = newTopic();
        manager_->createTopic(name);
        return name;
    }

    // The process id keeps names apart from those of another run against the same service, and
    // next_, which just counts up, keeps them apart within this run: bench-4242-0, then
    // bench-4242-1.
    std::string newTopic() { return "bench-" + std::to_string(::getpid()) + "-" + std::to_string(next_++); }
    std::chrono::milliseconds timeout() const { return std::chrono::seconds(o_.timeoutSeconds); }

    // The divisor is at least 1, so zero items do not divide by zero. 15000 KiB against a base of
    // 5000 with 1000 items prints a growth of 10000 and 10.00 per item.
    void row(const std::string& what, long kib, long base, long items) {
        std::cout << "| " << what << " | " << kib << " | " << kib - base << " | "
                  << fixed(double(kib - base) / double(std::max(1L, items)), 2) << " |" << std::endl;
    }
    static std::string micro(long long ns) { return fixed(double(ns) / 1000.0, 1); }
    static std::string fixed(double v, int digits) {
        std::ostringstream s;
        s << std::fixed << std::setprecision(digits) << v;
        return s.str();
    }

    BenchOptions o_;
    Zul::CommunicatorPtr communicator_;
    Corvane::TopicManagerPrx manager_;
    int next_ = 0;
};

}  // namespace

// A scenario runs if its name occurs anywhere in the text, in the order of the lines below. A
// failure leaves as an exception, so the scenarios after it do not run.
int runCoordinator(const BenchOptions& o) {
    Coordinator c(o);
    // First, so that it measures a fresh service.
    if (o.scenarios.find("idle-connections") != std::string::npos) c.idleConnections();
    if (o.scenarios.find("throughput") != std::string::npos) c.throughput();
    if (o.scenarios.find("datagram") != std::string::npos) c.datagram();
    if (o.scenarios.find("mixed") != std::string::npos) c.mixed();
    if (o.scenarios.find("latency") != std::string::npos) c.latency();
    if (o.scenarios.find("memory") != std::string::npos) c.memory();
    return 0;
}

}  // namespace CorvaneBench
