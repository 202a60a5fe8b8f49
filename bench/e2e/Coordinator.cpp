#include "Coordinator.h"

#include "RoleProcess.h"
#include "Roles.h"

#include <Corvane/Corvane.h>
#include <Zul/Zul.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

namespace CorvaneBench {

namespace {

long residentKiB(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("cannot read VmRSS of process " + std::to_string(pid));
}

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
        std::cout << "\n### Delivered events per second (" << o_.size
                  << "-byte in-parameters)\n\n"
                  << "| publishers → subscribers | form | events published | delivered | "
                     "seconds | delivered events/s |\n|---|---|---|---|---|---|\n";
        for (const auto* form : {"oneway", "batch"}) {
            for (auto [pubs, subs] : {std::pair{1, 1}, {1, 10}, {1, 100}, {10, 10}}) {
                runThroughput(pubs, subs, form);
            }
        }
    }

    void latency() {
        const std::string topic = makeTopic();
        RoleProcess sub(roleArgs("subscriber", topic,
                                 {"--expect", std::to_string(o_.latencyRate * o_.latencySeconds),
                                  "--latency"}));
        sub.readLine(timeout());
        RoleProcess pub(roleArgs("publisher", topic,
                                 {"--events", std::to_string(o_.latencyRate * o_.latencySeconds),
                                  "--rate", std::to_string(o_.latencyRate)}));
        pub.readLine(timeout());
        sub.readLine(timeout());
        auto l = numbersAfter(sub.readLine(timeout()), "latency");
        std::cout << "\n### End-to-end latency at " << o_.latencyRate << " events/s, oneway, "
                  << o_.size << "-byte in-parameters\n\n"
                  << "| samples | p50 µs | p99 µs | p99.9 µs |\n|---|---|---|---|\n"
                  << "| " << l[0] << " | " << micro(l[1]) << " | " << micro(l[2]) << " | "
                  << micro(l[3]) << " |\n";
        manager_->retrieveTopic(topic)->destroy();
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
            const std::string topic = makeTopic();
            RoleProcess sub(roleArgs("subscriber", topic,
                                     {"--objects", std::to_string(o_.idleSubscribers),
                                      "--shared-adapter", "--expect", "1"}));
            sub.readLine(std::chrono::seconds(o_.timeoutSeconds * 5));
            const long idle = residentKiB(o_.servicePid);
            row(std::to_string(o_.idleSubscribers) + " idle subscribers on one topic", idle, base,
                o_.idleSubscribers);
            Zul::ByteSeq data(o_.size, 1);
            Zul::ByteSeq out;
            manager_->retrieveTopic(topic)->getPublisher()->zul_invoke(
                "event", Zul::OperationMode::Normal, data, out);
            sub.readLine(timeout());
            const long delivered = residentKiB(o_.servicePid);
            row("the same after one event to each", delivered, base, o_.idleSubscribers);
            manager_->retrieveTopic(topic)->destroy();
        }
        manager_->retrieveAllTopics();  // reaps
        const long before = residentKiB(o_.servicePid);
        std::vector<Corvane::TopicPrx> made;
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + std::chrono::seconds(o_.timeoutSeconds * 5);
        for (int i = 0; i < o_.topics && std::chrono::steady_clock::now() < deadline; ++i) {
            made.push_back(manager_->createTopic(newTopic()));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        row(std::to_string(made.size()) + " topics (made in " + fixed(seconds, 1) + " s)",
            residentKiB(o_.servicePid), before, static_cast<long>(made.size()));
        for (const auto& t : made) t->destroy();
        manager_->retrieveAllTopics();
    }

private:
    void runThroughput(int pubs, int subs, const std::string& form) {
        const long perPublisher = std::max(1000L, o_.deliveries / (long(pubs) * subs));
        const std::string topic = makeTopic();
        // Up to 10 subscriber processes; each object has an adapter, and so a
        // connection from the service, of its own.
        const int procs = std::min(subs, 10);
        std::vector<std::unique_ptr<RoleProcess>> subscribers;
        for (int i = 0; i < procs; ++i) {
            const int objects = subs / procs + (i < subs % procs ? 1 : 0);
            subscribers.push_back(std::make_unique<RoleProcess>(roleArgs(
                "subscriber", topic,
                {"--objects", std::to_string(objects), "--qos", form, "--expect",
                 std::to_string(perPublisher * pubs)})));
        }
        for (auto& s : subscribers) s->readLine(timeout());
        RoleProcess publisher(roleArgs("publisher", topic,
                                       {"--publishers", std::to_string(pubs), "--events",
                                        std::to_string(perPublisher), "--form", form}));
        auto p = numbersAfter(publisher.readLine(timeout()), "result");
        long long delivered = 0;
        long long last = 0;
        for (auto& s : subscribers) {
            auto r = numbersAfter(s->readLine(timeout()), "result");
            delivered += r[0];
            last = std::max(last, r[2]);
        }
        const double seconds = double(last - p[0]) / 1e9;
        std::cout << "| " << pubs << " → " << subs << " | " << form << " | " << p[2] << " | "
                  << delivered << " | " << fixed(seconds, 2) << " | "
                  << fixed(seconds > 0 ? double(delivered) / seconds : 0, 0) << " |"
                  << std::endl;
        manager_->retrieveTopic(topic)->destroy();
    }

    std::vector<std::string> roleArgs(const std::string& role, const std::string& topic,
                                      std::vector<std::string> extra) const {
        std::vector<std::string> args{"--role",  role,   "--manager", o_.manager, "--topic",
                                      topic,     "--size", std::to_string(o_.size), "--timeout",
                                      std::to_string(o_.timeoutSeconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Creates a topic with a new name and returns the name.
    std::string makeTopic() {
        std::string name = newTopic();
        manager_->createTopic(name);
        return name;
    }

    std::string newTopic() {
        return "bench-" + std::to_string(::getpid()) + "-" + std::to_string(next_++);
    }
    std::chrono::milliseconds timeout() const { return std::chrono::seconds(o_.timeoutSeconds); }

    void row(const std::string& what, long kib, long base, long items) {
        std::cout << "| " << what << " | " << kib << " | " << kib - base << " | "
                  << fixed(double(kib - base) / double(std::max(1L, items)), 2) << " |"
                  << std::endl;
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

int runCoordinator(const BenchOptions& o) {
    Coordinator c(o);
    if (o.scenarios.find("throughput") != std::string::npos) c.throughput();
    if (o.scenarios.find("latency") != std::string::npos) c.latency();
    if (o.scenarios.find("memory") != std::string::npos) c.memory();
    return 0;
}

}  // namespace CorvaneBench
