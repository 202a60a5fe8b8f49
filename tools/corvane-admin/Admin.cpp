/*
 * Carries out the commands of an administration client: each public method does one job against a
 * topic service and writes its result to a stream. Most start from the manager proxy, look up the
 * topic by name and call it through remoteCall, with the service's own exceptions turned into
 * AdminError texts. Bad input becomes UsageError instead. The metrics and retention objects are
 * reached by changing the name in the manager's identity. The long-running commands top, publish
 * and listen claim the signals for a StopRequest, which they check or wait on so that they can end
 * in an orderly way.
 */
#include "Admin.h"

#include <Zul/ObjectAdapter.h>
#include <ZulUtil/RateLimiter.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "AdminError.h"
#include "EventFormatter.h"
#include "EventListener.h"
#include "FailureText.h"
#include "InputParsing.h"
#include "RemoteCall.h"
#include "RetentionFormatter.h"
#include "SignalWatcher.h"
#include "StatsFormatter.h"
#include "StopRequest.h"
#include "TopologyApplier.h"

namespace CorvaneAdmin {
namespace {

// Publishing more events than this shows a progress line.
constexpr std::uint64_t kProgressThreshold = 100;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The terminal's columns and rows; 0 for what cannot be found out.
void terminalSize(std::size_t& width, std::size_t& height) {
    // Zeroed first, and on failure the caller's values stay as they were, so callers must pass in
    // zeros to get 0 for unknown. The size is that of standard output.
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        width = ws.ws_col;
        // One row is held back because top ends each line with a newline, which would scroll the
        // screen on the last row. A terminal of 24 rows gives 23.
        height = ws.ws_row > 1 ? ws.ws_row - 1u : 0u;
    }
}

// Joins the process number, in decimal, with two random values in hex, so that listeners running
// at the same time get different identities.
std::string randomListenerName() {
    std::random_device device;
    std::ostringstream out;
    out << "listener-" << ::getpid() << '-' << std::hex << device() << device();
    return out.str();
}

// Deactivates the listen adapter on every way out of listen.
class AdapterGuard {
public:
    explicit AdapterGuard(Zul::ObjectAdapterPtr adapter) : adapter_(std::move(adapter)) {}
    // Waits after deactivating, so dispatch to the listener has ended before the objects it uses
    // go away. Local exceptions are caught because one leaving a destructor would end the process.
    ~AdapterGuard() {
        try {
            adapter_->deactivate();
            adapter_->waitForDeactivate();
        } catch (const Zul::LocalException&) {
            // The communicator is going away anyway.
        }
    }
    AdapterGuard(const AdapterGuard&) = delete;
    AdapterGuard& operator=(const AdapterGuard&) = delete;

private:
    Zul::ObjectAdapterPtr adapter_;
};

}  // namespace

// The signal watcher is kept by reference and must outlive this object; the other two arguments
// are taken over.
Admin::Admin(Zul::CommunicatorPtr communicator, AdminSettings settings, SignalWatcher& signals)
    : communicator_(std::move(communicator)), settings_(std::move(settings)), signals_(signals) {}

// Turns user text into a proxy with the configured timeout. Text that does not parse and text that
// gives a null proxy both raise UsageError, with the kind of proxy in the message, so callers need
// no null check.
Zul::ObjectPrx Admin::parseProxy(const std::string& text, const std::string& what) const {
    Zul::ObjectPrx prx;
    try {
        prx = communicator_->stringToProxy(text);
    } catch (const Zul::LocalException& ex) {
        throw UsageError("bad " + what + " proxy " + quoted(text) + ": " + describeLocalFailure(ex));
    }
    if (!prx) throw UsageError("empty " + what + " proxy");
    return withTimeout(prx);
}

// Returns a proxy with the timeout set and leaves the one passed in unchanged. A null proxy, or a
// setting of 0 or less, comes back as it is.
Zul::ObjectPrx Admin::withTimeout(const Zul::ObjectPrx& prx) const {
    if (!prx || settings_.timeoutMs <= 0) return prx;
    return prx->zul_timeout(settings_.timeoutMs);
}

std::string Admin::proxyText(const Zul::ObjectPrx& prx) const { return communicator_->proxyToString(prx); }

// Parsed on first use and then kept. If parsing throws, the member stays null and the next call
// tries again. The unchecked cast asks the service nothing, so a wrong address shows up at the
// first real call.
Corvane::TopicManagerPrx Admin::manager() {
    if (!manager_) {
        manager_ = Corvane::TopicManagerPrx::uncheckedCast(parseProxy(settings_.manager, "topic manager"));
    }
    return manager_;
}

// Copies the manager's identity and replaces the name alone, so the metrics object must share the
// manager's category.
Corvane::MetricsPrx Admin::metrics() {
    Zul::Identity id = manager()->zul_getIdentity();
    id.name = "Metrics";
    return Corvane::MetricsPrx::uncheckedCast(manager()->zul_identity(id));
}

Corvane::RetentionPrx Admin::retention() {
    Zul::Identity id = manager()->zul_getIdentity();
    id.name = "Retention";
    return Corvane::RetentionPrx::uncheckedCast(manager()->zul_identity(id));
}

// Changes the retention of a topic when a setting is given, printing nothing, and otherwise reads
// and prints the current state.
void Admin::retain(const RetainOptions& options, std::ostream& out) {
    auto prx = retention();
    const std::string what = "the retention object";
    const std::string where = endpointsOf(settings_.manager);
    try {
        if (options.setting) {
            const Corvane::RetentionSetting& s = *options.setting;
            // All three limits at 0 mean that retention is removed. With one of them above 0, say
            // 500 events and no limit of time or bytes, the setting is sent as it is.
            if (s.events == 0 && s.seconds == 0 && s.bytes == 0) {
                remoteCall(what, where, [&] { prx->clearRetention(options.topic); });
            } else {
                remoteCall(what, where, [&] { prx->setRetention(options.topic, s); });
            }
            return;
        }
        const Corvane::RetentionState state = remoteCall(what, where, [&] { return prx->getRetention(options.topic); });
        out << (options.json ? retentionJson(state) + "\n" : retentionText(state, std::chrono::system_clock::now()));
    } catch (const Corvane::NoSuchTopic&) {
        throw AdminError("no such topic " + quoted(options.topic));
    } catch (const Corvane::BadRetention& ex) {
        throw AdminError("retention of topic " + quoted(options.topic) + " not changed: " + ex.reason);
    }
}

// What the service retains, per topic; empty from a service that cannot
// retain.
Corvane::RetentionStateSeq Admin::retentionStates() {
    auto prx = retention();
    try {
        return remoteCall("the retention object", endpointsOf(settings_.manager),
                          [&] { return prx->getAllRetention(); });
    } catch (const AdminError&) {
        return {};
    }
}

// With a name it shows that topic alone; with an empty name it shows the process followed by all
// topics the service returns.
void Admin::stats(const std::string& name, std::ostream& out, bool json) {
    auto prx = metrics();
    const std::string what = "the metrics object";
    const std::string where = endpointsOf(settings_.manager);
    if (!name.empty()) {
        Corvane::TopicMetrics topic;
        try {
            topic = remoteCall(what, where, [&] { return prx->getTopic(name); });
        } catch (const Corvane::NoSuchTopic&) {
            throw AdminError("no such topic " + quoted(name));
        }
        out << (json ? topicJson(topic) + "\n" : topicText(topic));
        if (!json) {
            // The service is asked for the states of all topics and the matching one is picked by
            // name. The JSON form of a single topic skips this.
            for (const auto& state : retentionStates()) {
                if (state.name == name) out << retentionLines(state);
            }
        }
        return;
    }
    // The process's counters need admin rights on every topic; a client
    // with less still sees the topics it may use.
    std::optional<Corvane::ProcessMetrics> process;
    try {
        process = remoteCall(what, where, [&] { return prx->getProcessMetrics(); });
    } catch (const AdminError& ex) {
        // The refusal arrives as an AdminError, so it can be told apart by its text alone. A
        // change of that wording would turn the refusal into a failure of the whole command. Other
        // errors are thrown on, and process stays empty after a refusal.
        if (std::string(ex.what()).find("Corvane::AccessDenied: ") == std::string::npos) throw;
    }
    auto topics = remoteCall(what, where, [&] { return prx->getTopicMetrics(); });
    const Corvane::RetentionStateSeq retained = retentionStates();
    if (json) {
        // The retention follows the topics, as one more key of the object.
        std::string text = statsJson(process ? &*process : nullptr, topics);
        // Takes off the closing brace so that another key can follow; the brace is put back at the
        // end. This needs statsJson to end with that brace and no newline: {"a":1} becomes
        // {"a":1,"retention":[]}.
        text.pop_back();
        text += ",\"retention\":[";
        for (std::size_t i = 0; i < retained.size(); ++i) {
            if (i > 0) text += ',';
            text += retentionJson(retained[i]);
        }
        out << text << "]}\n";
        return;
    }
    if (process) {
        out << processText(*process, std::chrono::system_clock::now());
    } else {
        out << "process: not shown (the access rules give this client no admin right on every topic)\n";
    }
    for (const auto& topic : topics) {
        out << topicText(topic);
        // A topic without a matching state simply gets no retention line.
        for (const auto& state : retained) {
            if (state.name == topic.name) out << retentionLines(state);
        }
    }
}

std::string Admin::retentionLines(const Corvane::RetentionState& state) {
    // The topic's paragraph already names it.
    return "  " + retentionBody(state, std::chrono::system_clock::now());
}

// Repeats the metrics calls and redraws until the wanted number of screens is reached or a stop is
// requested. A count of 0 means no limit.
void Admin::top(const TopOptions& options, std::ostream& out) {
    auto prx = metrics();
    const std::string what = "the metrics object";
    const std::string where = endpointsOf(settings_.manager);
    auto stop = std::make_shared<StopRequest>();
    // Declared after the stop request, so it is destroyed first and no signal is passed to a
    // request that is gone.
    SignalWatcher::Claim claim(signals_, *stop);
    TopView view(options.byQueue ? TopView::Sort::Queue : TopView::Sort::Rate);
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t screen = 0; options.count == 0 || screen < options.count; ++screen) {
        // The first screen comes at once; later ones wait, and a stop request ends the wait early.
        if (screen > 0 && stop->waitUntil(next)) break;
        auto process = remoteCall(what, where, [&] { return prx->getProcessMetrics(); });
        auto topics = remoteCall(what, where, [&] { return prx->getTopicMetrics(); });
        const auto now = std::chrono::steady_clock::now();
        view.update(process, topics, now);
        // Counted from the time the answers were in, not from the last due time. With an interval
        // of 1000 ms and calls taking 50 ms, screens come about 1050 ms apart, and a slow service
        // does not cause a burst of screens.
        next = now + interval;
        if (options.terminal) {
            std::size_t width = 0;
            std::size_t height = 0;
            terminalSize(width, height);
            // Home, then each line cleared to its end, then the rest of the
            // screen cleared: no flicker between screens.
            out << "\x1b[H";
            for (const std::string& line : view.lines(width, height)) out << line << "\x1b[K\n";
            out << "\x1b[J" << std::flush;
        } else {
            out << "--- " << formatLocalTime(std::chrono::system_clock::now()) << '\n';
            // Output that is no terminal gets 0 for both sizes, the same as a terminal of unknown
            // size.
            for (const std::string& line : view.lines(0, 0)) out << line << '\n';
            out << std::flush;
        }
    }
}

// Looks up a topic of the configured manager by name. Commands on a topic begin here, so an
// unknown name gives the same error in all of them.
Corvane::TopicPrx Admin::retrieve(const std::string& name) {
    auto mgr = manager();
    try {
        auto topic =
            remoteCall("the topic manager", endpointsOf(settings_.manager), [&] { return mgr->retrieveTopic(name); });
        // The proxy comes from the service and lacks the local timeout, so it is added here for
        // the calls that follow.
        return Corvane::TopicPrx::uncheckedCast(withTimeout(topic));
    } catch (const Corvane::NoSuchTopic&) {
        throw AdminError("no such topic " + quoted(name));
    }
}

// Finds the topic that a link leads to: by name at the configured manager, by name at another
// manager, or directly by its proxy.
Corvane::TopicPrx Admin::resolve(const TopicReference& ref) {
    switch (ref.kind) {
        case TopicReference::Kind::Local:
            return retrieve(ref.name);
        case TopicReference::Kind::OfManager: {
            // The other manager's proxy is parsed afresh and does not replace the stored one.
            auto other = Corvane::TopicManagerPrx::uncheckedCast(parseProxy(ref.proxyText, "topic manager"));
            try {
                auto topic = remoteCall("the topic manager", endpointsOf(ref.proxyText),
                                        [&] { return other->retrieveTopic(ref.name); });
                return Corvane::TopicPrx::uncheckedCast(withTimeout(topic));
            } catch (const Corvane::NoSuchTopic&) {
                throw AdminError("no such topic " + quoted(ref.name) + " at " + endpointsOf(ref.proxyText));
            }
        }
        case TopicReference::Kind::Proxy: {
            auto topic = Corvane::TopicPrx::uncheckedCast(parseProxy(ref.proxyText, "topic"));
            // Asking for its name proves the topic exists before the service
            // is asked to link to it, and gives a clear error when it does not.
            remoteCall("topic " + quoted(Zul::identityToString(topic->zul_getIdentity())), endpointsOf(ref.proxyText),
                       [&] { return topic->getName(); });
            return topic;
        }
    }
    // Reached when the kind is none of the three handled above, so that the function never ends
    // without a value.
    throw AdminError("unknown topic reference");
}

void Admin::create(const std::string& name) {
    auto mgr = manager();
    try {
        remoteCall("the topic manager", endpointsOf(settings_.manager), [&] { return mgr->createTopic(name); });
    } catch (const Corvane::TopicExists&) {
        throw AdminError("topic " + quoted(name) + " exists already");
    }
}

// The lookup comes first, so a missing topic is reported as such and destroy is not called.
void Admin::destroy(const std::string& name) {
    auto topic = retrieve(name);
    remoteCall("topic " + quoted(name), endpointsOf(settings_.manager), [&] { topic->destroy(); });
}

// The JSON form has names and proxies, the text form names alone, one to a line. No topics give []
// or no output.
void Admin::list(std::ostream& out, bool json) {
    auto mgr = manager();
    auto topics =
        remoteCall("the topic manager", endpointsOf(settings_.manager), [&] { return mgr->retrieveAllTopics(); });
    if (json) {
        out << '[';
        bool first = true;
        for (const auto& [name, prx] : topics) {
            if (!first) out << ',';
            first = false;
            out << "{\"name\":" << jsonQuote(name) << ",\"proxy\":" << jsonQuote(proxyText(prx)) << '}';
        }
        out << "]\n";
    } else {
        for (const auto& entry : topics) out << entry.first << '\n';
    }
}

// Prints the topic's links with their costs and the proxies of the linked topics.
void Admin::links(const std::string& name, std::ostream& out, bool json) {
    auto topic = retrieve(name);
    auto infos =
        remoteCall("topic " + quoted(name), endpointsOf(settings_.manager), [&] { return topic->getLinkInfoSeq(); });
    if (json) {
        out << '[';
        bool first = true;
        for (const auto& info : infos) {
            if (!first) out << ',';
            first = false;
            out << "{\"name\":" << jsonQuote(info.name) << ",\"cost\":" << info.cost
                << ",\"proxy\":" << jsonQuote(proxyText(info.topic)) << '}';
        }
        out << "]\n";
    } else {
        for (const auto& info : infos) {
            out << info.name << "  " << info.cost << "  " << proxyText(info.topic) << '\n';
        }
    }
}

void Admin::publisher(const std::string& name, std::ostream& out) {
    auto topic = retrieve(name);
    auto pub =
        remoteCall("topic " + quoted(name), endpointsOf(settings_.manager), [&] { return topic->getPublisher(); });
    out << proxyText(pub) << '\n';
}

void Admin::link(const std::string& from, const std::string& to, std::int32_t cost) {
    // Parsed before any remote call, so a malformed reference that throws costs no round trip.
    auto ref = parseTopicReference(to);
    auto upstream = retrieve(from);
    auto downstream = resolve(ref);
    try {
        remoteCall("topic " + quoted(from), endpointsOf(settings_.manager), [&] { upstream->link(downstream, cost); });
    } catch (const Corvane::LinkExists& ex) {
        // Names the topic as the service reported it, because the user may have given a proxy and
        // no name.
        throw AdminError("topic " + quoted(from) + " is already linked to " + quoted(ex.name));
    }
}

void Admin::unlink(const std::string& from, const std::string& to) {
    auto ref = parseTopicReference(to);
    auto upstream = retrieve(from);
    // The same resolving as for link, so both commands accept the same forms of reference.
    auto downstream = resolve(ref);
    try {
        remoteCall("topic " + quoted(from), endpointsOf(settings_.manager), [&] { upstream->unlink(downstream); });
    } catch (const Corvane::NoSuchLink& ex) {
        throw AdminError("topic " + quoted(from) + " has no link to " + quoted(ex.name));
    }
}

void Admin::apply(const std::string& file, const ApplyOptions& options, std::ostream& out) {
    // The whole file is loaded before the applier starts, so a load that throws leaves the service
    // untouched.
    Topology topology = Topology::load(file);
    TopologyApplier(communicator_, settings_.timeoutMs).apply(topology, options, out);
}

// Sends the same event the given number of times, paced if a rate is set, and stops early on a
// signal or at the first failure.
void Admin::publish(const PublishOptions& options, std::ostream& status) {
    // The finite check also catches a NaN, for which the comparison with 0 is false. A rate of 0
    // passes and means sending without pauses.
    if (options.rate < 0 || !std::isfinite(options.rate)) {
        throw UsageError("--rate must be a positive number of events per second");
    }
    auto topic = retrieve(options.topic);
    auto pub = withTimeout(remoteCall("topic " + quoted(options.topic), endpointsOf(settings_.manager),
                                      [&] { return topic->getPublisher(); }));
    std::string where = endpointsOf(proxyText(pub));

    StopRequest stop;
    SignalWatcher::Claim claim(signals_, stop);
    // A count of 100 stays silent, while 101 gives progress and a summary unless quiet is set.
    const bool showProgress = !options.quiet && options.count > kProgressThreshold;
    // Looks at standard error, so it fits a status stream that writes there.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    // One progress line per interval, the first an interval after the start.
    ZulUtil::RateLimiter progress(kProgressInterval);
    progress.restart(start);
    std::uint64_t sent = 0;
    Zul::ByteSeq reply;
    while (sent < options.count && !stop.requested()) {
        if (options.rate > 0) {
            // Each due time is worked out from the start and not from the last event, so delays do
            // not add up. At 50 events per second, event number 101 has sent at 100 and is due 2 s
            // after the start; if that has passed, it goes at once.
            auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(sent / options.rate));
            if (stop.waitUntil(due)) break;
        }
        bool ok = remoteCall("the publisher of topic " + quoted(options.topic), where, [&] {
            return pub->zul_invoke(options.operation, options.mode, options.data, reply, options.context);
        });
        if (!ok) {
            throw AdminError("the publisher of topic " + quoted(options.topic) + " refused the event");
        }
        // Counted after the call succeeded, so the totals below leave out an event that failed.
        ++sent;
        auto now = std::chrono::steady_clock::now();
        if (showProgress && terminal && progress.allow(now)) {
            status << "\rpublished " << sent << '/' << options.count << std::flush;
        }
    }
    if (showProgress) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Returns to the start of the line so that the summary overwrites the progress text.
        if (terminal) status << '\r';
        status << "published " << sent << '/' << options.count << " events in " << std::fixed << std::setprecision(2)
               << seconds << " s";
        // Left out when no time was measured, which would make it a division by zero.
        if (seconds > 0) status << " (" << std::setprecision(0) << sent / seconds << " events/s)";
        status << std::defaultfloat << '\n' << std::flush;
    }
    // A stop before the last event is reported as an error, after the summary. A count of 0 sends
    // nothing and is no error.
    if (sent < options.count) {
        throw AdminError("interrupted after " + std::to_string(sent) + " of " + std::to_string(options.count) +
                         (options.count == 1 ? " event" : " events"));
    }
}

// Subscribes a temporary listener to the topic and prints events until a stop is requested, then
// unsubscribes and reports the number received.
void Admin::listen(const ListenOptions& options, std::ostream& out, std::ostream& status) {
    auto topic = retrieve(options.topic);

    // Shared because the listener holds it too, and may be kept alive by the adapter after this
    // method's own reference has gone.
    auto stop = std::make_shared<StopRequest>();
    SignalWatcher::Claim claim(signals_, *stop);

    const bool datagram = options.delivery == ListenOptions::Delivery::Datagram;
    const std::string endpoints = datagram ? settings_.datagramListenEndpoints : settings_.listenEndpoints;
    Zul::ObjectAdapterPtr adapter;
    try {
        // The running number gives each adapter of this object its own name, so a second listen
        // does not clash with the first.
        adapter = communicator_->createObjectAdapterWithEndpoints("CorvaneAdminListener" + std::to_string(++listeners_),
                                                                  endpoints);
    } catch (const Zul::LocalException& ex) {
        throw AdminError("cannot listen on " + quoted(endpoints) + ": " + describeLocalFailure(ex));
    }
    // From here on the adapter is deactivated however the method ends, also when subscribing
    // throws.
    AdapterGuard guard(adapter);
    EventListenerPtr listener(
        new EventListener(EventFormatter(options.json ? EventFormatter::Style::Json : EventFormatter::Style::Text), out,
                          options.count, stop));
    Zul::ObjectPrx subscriber = adapter->add(listener, Zul::Identity{randomListenerName(), "corvane-admin"});
    // Activated before subscribing, so that the listener can already take events when the service
    // starts to send them.
    adapter->activate();
    // The changed proxy is the one used for both subscribing and unsubscribing, so the two calls
    // name the same subscriber.
    if (datagram) subscriber = subscriber->zul_datagram();

    // Stays empty for plain delivery without replay, which leaves both choices to the service.
    Corvane::QoS qos;
    if (options.delivery == ListenOptions::Delivery::Batch) qos["reliability"] = "batch";
    if (!options.replay.empty()) qos["replay"] = options.replay;
    const std::string what = "topic " + quoted(options.topic);
    const std::string where = endpointsOf(settings_.manager);
    remoteCall(what, where, [&] { topic->subscribe(qos, subscriber); });
    status << "listening to topic " << quoted(options.topic) << "; press Ctrl-C to stop" << std::endl;

    // Blocks until the stop request is made. The signal claim can make it, and the listener was
    // given the same request together with the event count.
    stop->wait();

    try {
        remoteCall(what, where, [&] { topic->unsubscribe(subscriber); });
    } catch (const AdminError& ex) {
        status << "corvane-admin: warning: could not unsubscribe: " << ex.what() << std::endl;
    }
    const std::uint64_t received = listener->received();
    status << "received " << received << (received == 1 ? " event" : " events") << std::endl;
}

}  // namespace CorvaneAdmin
