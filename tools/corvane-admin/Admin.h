#pragma once

#include <Corvane/Corvane.h>
#include <Corvane/Metrics.h>
#include <Corvane/Retention.h>
#include <Zul/Communicator.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace CorvaneAdmin {

class SignalWatcher;
struct ApplyOptions;
struct TopicReference;

// What the admin commands are configured with; see docs/configuration.md,
// section corvane-admin.
struct AdminSettings {
    std::string manager;                  // topic manager proxy text
    int timeoutMs = 10000;                // every remote call; -1 for none
    std::string listenEndpoints;          // listen, oneway and batch
    std::string datagramListenEndpoints;  // listen --datagram
};

struct PublishOptions {
    std::string topic;
    std::string operation;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::Context context;
    Zul::ByteSeq data;
    std::uint64_t count = 1;
    double rate = 0;  // events per second; 0: as fast as the calls return
    bool quiet = false;
};

struct RetainOptions {
    std::string topic;
    // Unset: print the setting. All bounds 0: end the retention.
    std::optional<Corvane::RetentionSetting> setting;
    bool json = false;
};

struct TopOptions {
    bool byQueue = false;     // sort by queue depth rather than by rate
    std::uint64_t count = 0;  // stop after this many screens; 0: until Ctrl-C
    int intervalMs = 1000;
    // Redraw in place on a terminal; plain lines, one block per screen,
    // otherwise.
    bool terminal = false;
};

struct ListenOptions {
    enum class Delivery { Oneway, Batch, Datagram };
    std::string topic;
    std::string replay;  // the QoS entry "replay": "all", a count, or "" for none
    Delivery delivery = Delivery::Oneway;
    bool json = false;
    std::uint64_t count = 0;  // stop after this many events; 0: until Ctrl-C
};

// The admin commands, each against the topic manager of the settings. A
// failure is an AdminError whose text names what failed and why (a missing
// topic, an unreachable manager, a bad proxy text). Results go to the
// stream given; progress and status to `status`.
//
// Used by one thread (the command loop); listen and publish wait on the
// signal watcher for Ctrl-C.
class Admin {
public:
    Admin(Zul::CommunicatorPtr communicator, AdminSettings settings, SignalWatcher& signals);

    void create(const std::string& name);
    void destroy(const std::string& name);
    void list(std::ostream& out, bool json);
    void links(const std::string& name, std::ostream& out, bool json);
    void publisher(const std::string& name, std::ostream& out);
    // `to` is a topic reference (InputParsing.h).
    void link(const std::string& from, const std::string& to, std::int32_t cost);
    void unlink(const std::string& from, const std::string& to);

    // Makes the instances, topics and links of a topology file so
    // (TopologyApplier.h); the instances come from the file, not from the
    // manager of the settings.
    void apply(const std::string& file, const ApplyOptions& options, std::ostream& out);

    // Blocks until every event is published or Ctrl-C.
    void publish(const PublishOptions& options, std::ostream& status);
    // Subscribes a listener and prints events to `out` until Ctrl-C or the
    // count is reached, then unsubscribes. Blocks until then.
    void listen(const ListenOptions& options, std::ostream& out, std::ostream& status);

    // The service's counters: every topic and the process, or one topic.
    void stats(const std::string& name, std::ostream& out, bool json);
    // Sets, ends or prints a topic's retention.
    void retain(const RetainOptions& options, std::ostream& out);

    // Shows the subscribers of every topic, refreshed on the interval,
    // until Ctrl-C or the count is reached. Blocks until then.
    void top(const TopOptions& options, std::ostream& out);

    const AdminSettings& settings() const { return settings_; }

private:
    Corvane::TopicManagerPrx manager();
    // The metrics object beside the manager: its identity's name is
    // "Metrics", in the manager's category.
    Corvane::MetricsPrx metrics();
    // The retention object beside the manager ("Retention").
    Corvane::RetentionPrx retention();
    Corvane::RetentionStateSeq retentionStates();
    static std::string retentionLines(const Corvane::RetentionState& state);
    Corvane::TopicPrx retrieve(const std::string& name);
    Corvane::TopicPrx resolve(const TopicReference& ref);
    Zul::ObjectPrx parseProxy(const std::string& text, const std::string& what) const;
    Zul::ObjectPrx withTimeout(const Zul::ObjectPrx& prx) const;
    std::string proxyText(const Zul::ObjectPrx& prx) const;

    const Zul::CommunicatorPtr communicator_;
    const AdminSettings settings_;
    SignalWatcher& signals_;
    Corvane::TopicManagerPrx manager_;  // parsed on first use
    int listeners_ = 0;                 // names the listen adapters
};

}  // namespace CorvaneAdmin
