// The service's counters against a scripted scenario, through the metrics
// object and through the HTTP endpoint, and the log's one-line entries.

#include <Corvane/Metrics.h>
#include <httplib.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/E2EFixture.h"
#include "e2e/SubscriberProcess.h"
#include "support/FreePort.h"
#include "support/Polling.h"

namespace CorvaneE2E {
namespace {

// Runs one fixed publishing scenario against a freshly started service and compares what the
// service reports with figures worked out from kEvents and kLinkCost. runScenario makes the
// traffic and waits for both live subscribers, so it has to run before the counters are read. They
// are then read through a metrics proxy, or fetched as a page that TextFormat checks line by line
// and keeps for lookup. Figures that depend on when the stopped subscriber fails are compared with
// each other instead of with a constant. Further tests cover a refused start, access rules and the
// shape of log entries.
constexpr int kEvents = 20;  // published to the source topic
// Lies between the two costs that costOf returns: 3 is within 5 and is forwarded, 9 is above it
// and is filtered, so 20 events split into 10 and 10. Keep kEvents even, or the kEvents / 2
// expectations no longer fit: 21 events would give 11 forwarded.
constexpr int kLinkCost = 5;
// Even events cost 3 (the link forwards them), odd ones 9 (it filters them).
int costOf(int event) { return event % 2 == 0 ? 3 : 9; }

Corvane::MetricsPrx metricsOf(const ServiceClient& client, const TessaryProcess& host) {
    return Corvane::MetricsPrx::uncheckedCast(client.communicator()->stringToProxy(
        host.serviceName() + "/Metrics @ tcp://127.0.0.1:" + std::to_string(host.managerPort())));
}

const Corvane::SubscriberMetrics* findSubscriber(const Corvane::TopicMetrics& topic, const std::string& identity) {
    for (const auto& s : topic.subscribers) {
        if (s.identity == identity) return &s;
    }
    return nullptr;
}

// A subscriber whose process is not running: nothing listens on its port.
std::string stoppedSubscriberProxy() {
    return "e2e/stopped @ tcp://127.0.0.1:" + std::to_string(CorvaneTestSupport::freeLoopbackPort());
}

class MetricsTest : public E2ETest {
protected:
    // Topic "src" with a subscriber that works, one that is stopped and a
    // link of cost kLinkCost to "dst", which has a subscriber of its own;
    // kEvents are published to "src", and both working subscribers have
    // received theirs when this returns.
    void runScenario(TessaryProcess& host) {
        auto manager = client_.manager(host);
        auto src = manager->createTopic(srcName_);
        auto dst = manager->createTopic("dst");
        auto [good, goodPrx] = client_.addCountingSubscriber("good");
        auto [downstream, downstreamPrx] = client_.addCountingSubscriber("downstream");
        src->subscribe(onewayQoS(), goodPrx);
        src->subscribe(onewayQoS(), client_.communicator()->stringToProxy(stoppedSubscriberProxy()));
        dst->subscribe(onewayQoS(), downstreamPrx);
        src->link(dst, kLinkCost);

        auto publisher = src->getPublisher();
        for (int e = 0; e < kEvents; ++e) {
            publish(publisher, "tick", makePayload(0, static_cast<std::uint32_t>(e), 8),
                    {{"cost", std::to_string(costOf(e))}});
        }
        ASSERT_TRUE(good->waitForCount(kEvents, kDeliveryDeadline)) << logOf(host);
        ASSERT_TRUE(downstream->waitForCount(kEvents / 2, kDeliveryDeadline)) << logOf(host);
        // The failure is learnt on another thread than the good one's
        // deliveries: wait until it is known and its counts are final.
        ASSERT_TRUE(waitForStoppedFailure(host)) << logOf(host);
    }

    // The stopped subscriber can show "error" before its counts are final:
    // a publish that finds its connection already closed fails it, while
    // the connection has yet to tell which of the events it was handed it
    // never wrote, and those move from delivered to dropped then. Its
    // connection was refused, so it wrote none of them: once none counts
    // as delivered and nothing waits in its queue, every notice is in and
    // its counts, and with them the topic's, move no more.
    bool waitForStoppedFailure(TessaryProcess& host) {
        auto metrics = metricsOf(client_, host);
        return CorvaneTestSupport::pollUntil(
            [&] {
                const Corvane::TopicMetrics src = metrics->getTopic(srcName_);
                const auto* stopped = findSubscriber(src, "e2e/stopped");
                return stopped != nullptr && stopped->state == "error" && stopped->delivered == 0 &&
                       stopped->queuedEvents == 0;
            },
            kDeliveryDeadline);
    }

    // Starts `host`, whose heartbeats never close a connection to a
    // subscriber that is stopped, with a topic "flood" to which the
    // subscriber process "stopped" (running still) is subscribed oneway.
    Corvane::TopicPrx startWithSubscriberProcess(TessaryProcess& host) {
        host.setProperty("Zul.Connection.HeartbeatMissed", "120");
        host.start();
        auto topic = client_.manager(host)->createTopic("flood");
        stopped_ = std::make_unique<SubscriberProcess>(dir_.path(), "stopped");
        stoppedPrx_ = client_.communicator()->stringToProxy(stopped_->proxyText());
        topic->subscribe(onewayQoS(), stoppedPrx_);
        return topic;
    }

    std::string srcName_ = "src";
    std::unique_ptr<SubscriberProcess> stopped_;
    Zul::ObjectPrx stoppedPrx_;
};

TEST_F(MetricsTest, EveryCounterEqualsWhatTheScenarioImplies) {
    auto* host = makeHost("service");
    host->start();
    runScenario(*host);
    auto metrics = metricsOf(client_, *host);

    const Corvane::TopicMetrics src = metrics->getTopic("src");
    EXPECT_EQ(src.published, kEvents);
    EXPECT_EQ(src.forwarded, kEvents / 2);
    EXPECT_EQ(src.filtered, kEvents / 2);
    EXPECT_EQ(src.droppedQueueFull, 0);
    EXPECT_EQ(src.droppedOutage, 0);
    EXPECT_EQ(src.droppedGone, 0);

    const auto* good = findSubscriber(src, "good");
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->delivery, "oneway");
    EXPECT_EQ(good->state, "active");
    EXPECT_EQ(good->delivered, kEvents);
    EXPECT_EQ(good->dropped, 0);
    EXPECT_EQ(good->queuedEvents, 0);
    EXPECT_EQ(good->lastFailure, "");

    // The stopped subscriber's events went into a connection that was
    // refused: each counts as dropped, none as delivered, and the
    // subscriber failed with the refusal; the events after its failure
    // were no longer given to it.
    const auto* stopped = findSubscriber(src, "e2e/stopped");
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->state, "error");
    EXPECT_EQ(stopped->delivered, 0);
    EXPECT_GE(stopped->dropped, 1);
    EXPECT_LE(stopped->dropped, kEvents);
    EXPECT_NE(stopped->lastFailure.find("onnection refused"), std::string::npos) << stopped->lastFailure;
    EXPECT_NE(stopped->lastFailure, "");
    EXPECT_EQ(stopped->lastFailure.find('\n'), std::string::npos) << stopped->lastFailure;
    EXPECT_GT(stopped->lastFailureTime, 0);
    EXPECT_EQ(src.droppedFailed, stopped->dropped);
    EXPECT_EQ(src.delivered, kEvents + stopped->delivered);
    EXPECT_EQ(src.subscribersError, 1);

    const auto* linkSub = findSubscriber(src, "dst/link");
    ASSERT_NE(linkSub, nullptr);
    EXPECT_EQ(linkSub->delivery, "link");
    ASSERT_EQ(src.links.size(), 1u);
    const Corvane::LinkMetrics& link = src.links[0];
    EXPECT_EQ(link.name, "dst");
    EXPECT_EQ(link.cost, kLinkCost);
    EXPECT_EQ(link.forwarded, kEvents / 2);
    EXPECT_EQ(link.filtered, kEvents / 2);
    EXPECT_EQ(link.lost, 0);
    EXPECT_FALSE(link.outage);
    EXPECT_EQ(link.outageSince, 0);

    const Corvane::TopicMetrics dst = metrics->getTopic("dst");
    EXPECT_EQ(dst.published, kEvents / 2);
    EXPECT_EQ(dst.delivered, kEvents / 2);
    EXPECT_EQ(dst.forwarded, 0);
    EXPECT_EQ(dst.subscribersActive, 1);

    const auto all = metrics->getTopicMetrics();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "dst");
    EXPECT_EQ(all[1].name, "src");
    EXPECT_THROW(metrics->getTopic("none"), Corvane::NoSuchTopic);

    const Corvane::ProcessMetrics process = metrics->getProcessMetrics();
    EXPECT_GT(process.startTime, 0);
    EXPECT_GE(process.connections, 1);
    EXPECT_GE(process.connectionsTotal, process.connections);
    // At least every publish request and every delivery.
    EXPECT_GE(process.messagesIn, kEvents);
    EXPECT_GE(process.messagesOut, kEvents + kEvents / 2);
    EXPECT_GT(process.bytesIn, 0);
    EXPECT_GT(process.bytesOut, 0);
    EXPECT_GT(process.dispatchBusy, 0);
    EXPECT_GT(process.residentBytes, 0);
}

// ---------------------------------------------------------------------------
// A strict reader of the Prometheus text format (version 0.0.4): it fails
// the test on any line it does not accept.

struct Sample {
    // Labels are held unescaped and in a map, so comparing two samples does not depend on the
    // order in which the page lists them.
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

class TextFormat {
public:
    // Parses `text`; the failures name the line.
    void parse(const std::string& text) {
        ASSERT_FALSE(text.empty());
        // Checked on the whole text because getline drops the line breaks and would not show that
        // the last one is absent.
        ASSERT_EQ(text.back(), '\n') << "the text must end with a line break";
        std::istringstream in(text);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            SCOPED_TRACE("line " + std::to_string(number) + ": " + line);
            // A blank line ends the parse, as this ASSERT returns from parse itself. A failure
            // inside comment or sample returns only from that helper, and the next line is still
            // read.
            ASSERT_FALSE(line.empty());
            if (line[0] == '#') {
                comment(line);
            } else {
                sample(line);
            }
        }
    }

    const std::vector<Sample>& samples() const { return samples_; }
    const std::map<std::string, std::string>& types() const { return types_; }

    // The value of the one sample with this name and these labels.
    double value(const std::string& name, const std::map<std::string, std::string>& labels) const {
        for (const auto& s : samples_) {
            // The label sets must be equal as a whole; a sample with one label more than asked for
            // does not match.
            if (s.name == name && s.labels == labels) return s.value;
        }
        ADD_FAILURE() << "no sample " << name;
        // NAN equals nothing and is greater than nothing, so the caller's own expectation fails as
        // well.
        return NAN;
    }

private:
    // Metric names may contain colons, label names may not.
    static bool isName(const std::string& s, bool colons) {
        static const std::regex metric("[a-zA-Z_:][a-zA-Z0-9_:]*");
        static const std::regex label("[a-zA-Z_][a-zA-Z0-9_]*");
        return std::regex_match(s, colons ? metric : label);
    }

    void comment(const std::string& line) {
        static const std::regex help(R"(# HELP ([^ ]+) (.+))");
        static const std::regex type(R"(# TYPE ([^ ]+) (counter|gauge|histogram|summary|untyped))");
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            ASSERT_TRUE(isName(m[1], true));
            ASSERT_TRUE(helped_.insert(m[1]).second) << "a second HELP";
            ASSERT_EQ(types_.count(m[1]), 0u) << "HELP after TYPE";
            current_ = m[1];
        } else if (std::regex_match(line, m, type)) {
            ASSERT_EQ(m[1], current_) << "TYPE of another family than its HELP";
            ASSERT_TRUE(types_.emplace(m[1], m[2]).second) << "a second TYPE";
            if (m[2] == "counter") {
                EXPECT_TRUE(current_.size() > 6 && current_.compare(current_.size() - 6, 6, "_total") == 0)
                    << "a counter's name ends in _total";
            }
        } else {
            FAIL() << "a comment that is neither HELP nor TYPE";
        }
    }

    // Reads name, optional labels and value from left to right with i as the cursor. For
    // x_total{topic="a",link="b"} 10 the name ends at the brace, each pass of the loop takes one
    // label, and the number is what follows the single space.
    void sample(const std::string& line) {
        Sample s;
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        s.name = line.substr(0, i);
        ASSERT_TRUE(isName(s.name, true));
        ASSERT_EQ(s.name, current_) << "a sample outside its family";
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (true) {
                // Empty braces and a comma right before the closing brace fail here, as no further
                // '=' is found.
                std::size_t eq = line.find('=', i);
                ASSERT_NE(eq, std::string::npos);
                std::string key = line.substr(i, eq - i);
                ASSERT_TRUE(isName(key, false)) << key;
                ASSERT_LT(eq + 1, line.size());
                ASSERT_EQ(line[eq + 1], '"');
                std::string value;
                i = eq + 2;
                // Only an unescaped quote ends the value, so commas, braces and equals signs
                // inside it are plain text.
                for (;; ++i) {
                    ASSERT_LT(i, line.size()) << "a label value is not closed";
                    if (line[i] == '"') break;
                    if (line[i] == '\\') {
                        ASSERT_LT(i + 1, line.size());
                        // Steps onto the escaped character, so that an escaped quote is not taken
                        // for the closing one.
                        char e = line[++i];
                        ASSERT_TRUE(e == '\\' || e == '"' || e == 'n') << "escape \\" << e;
                        value += e == 'n' ? '\n' : e;
                    } else {
                        value += line[i];
                    }
                }
                ASSERT_TRUE(s.labels.emplace(key, value).second) << "label " << key << " twice";
                ++i;
                ASSERT_LT(i, line.size());
                if (line[i] == '}') {
                    ++i;
                    break;
                }
                ASSERT_EQ(line[i], ',');
                ++i;
            }
        }
        ASSERT_LT(i, line.size());
        ASSERT_EQ(line[i], ' ');
        // Takes the whole rest of the line, so a timestamp after the value fails the pattern
        // below, as do NaN and Inf.
        std::string number = line.substr(i + 1);
        ASSERT_TRUE(std::regex_match(number, std::regex(R"(-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)")))
            << "value " << number;
        s.value = std::stod(number);
        // Iterating the map yields sorted keys, so the same labels in another order give the same
        // string, such as x_total|link=b|topic=a, and count as a duplicate.
        std::string series = s.name;
        for (const auto& [k, v] : s.labels) series += "|" + k + "=" + v;
        ASSERT_TRUE(series_.insert(series).second) << "the same series twice";
        samples_.push_back(std::move(s));
    }

    std::string current_;
    std::set<std::string> helped_;
    std::map<std::string, std::string> types_;
    std::set<std::string> series_;
    std::vector<Sample> samples_;
};

TEST_F(MetricsTest, AStoppedSubscriberCountsAsDeliveredWhatItGotAndAsDroppedEverythingItLost) {
    // A service named Events reads its bounds under its own name; a bound
    // under another service's name has no effect.
    auto* host = makeHost("service", "Events");
    constexpr int kQueueMax = 100;
    host->setProperty("Events.Delivery.QueueMax", std::to_string(kQueueMax));
    host->setProperty("Corvane.Delivery.QueueMax", "5");
    // The stopped subscriber's connection stays open while it is stopped:
    // neither its write deadline nor its missed heartbeats close it.
    host->setProperty("Zul.Connection.WriteTimeout", "120000");
    auto topic = startWithSubscriberProcess(*host);
    stopped_->process().signal(SIGSTOP);

    // Twoway, so that each event is given to the subscriber before the
    // next: far more than its connection and queue hold.
    constexpr int kFlood = 6000;
    auto publisher = topic->getPublisher()->zul_twoway();
    for (int e = 0; e < kFlood; ++e) publish(publisher, "data", makePayload(0, static_cast<std::uint32_t>(e), 4096));
    const Corvane::TopicMetrics flood = metricsOf(client_, *host)->getTopic("flood");
    const auto* sub = findSubscriber(flood, "e2e/stopped");
    ASSERT_NE(sub, nullptr) << logOf(*host);
    EXPECT_EQ(sub->state, "error") << logOf(*host);

    // It lost the queue it had and the event that did not fit.
    EXPECT_EQ(sub->dropped, kQueueMax + 1);
    EXPECT_EQ(flood.droppedQueueFull, kQueueMax + 1);
    // What counts as delivered is what reaches it once it reads again: a
    // mark sent after all of it on the same connection reports the count.
    // (Subscribing again reaps the failed subscription first, so the new
    // one starts without its failure.)
    stopped_->process().signal(SIGCONT);
    topic->subscribe(onewayQoS(), stoppedPrx_);
    publish(publisher, "e2e_mark", {});
    ASSERT_TRUE(stopped_->process().waitForOutput("marked: ", kDeliveryDeadline)) << logOf(*host);
    const std::string out = stopped_->process().output();
    const auto at = out.find("marked: ");
    EXPECT_EQ(std::stol(out.substr(at + 8)), sub->delivered) << out;
    EXPECT_GT(sub->delivered, 0);
    EXPECT_EQ(flood.delivered, sub->delivered);
}

TEST_F(MetricsTest, EventsInTheConnectionOfAStoppedSubscriberThatClosesCountAsDroppedAndFailIt) {
    auto* host = makeHost("service");
    // The connection to the stopped subscriber closes once nothing more
    // leaves for this long, with what it had not written; its heartbeats
    // do not close it first.
    host->setProperty("Zul.Connection.WriteTimeout", "3000");
    auto topic = startWithSubscriberProcess(*host);
    auto publisher = topic->getPublisher()->zul_twoway();
    publish(publisher, "data", makePayload(0, 0, 16));  // the connection is made
    stopped_->process().signal(SIGSTOP);

    // More than the connection, and the system's buffers on both sides,
    // take: the rest waits in the connection's buffer and the queue. Sent
    // oneway, so that all of it reaches the subscriber's queue well within
    // the write timeout.
    constexpr int kFlood = 4000;
    auto oneway = topic->getPublisher()->zul_oneway();
    for (int e = 1; e < kFlood; ++e) publish(oneway, "data", makePayload(0, static_cast<std::uint32_t>(e), 4096));
    publisher->zul_ping();  // after everything on the same connection

    auto metrics = metricsOf(client_, *host);
    Corvane::SubscriberMetrics sub;
    const auto failed = [&] {
        const Corvane::TopicMetrics flood = metrics->getTopic("flood");
        const auto* found = findSubscriber(flood, "e2e/stopped");
        if (found != nullptr) sub = *found;
        return found != nullptr && found->state == "error";
    };
    CorvaneTestSupport::pollUntil(failed, kDeliveryDeadline, std::chrono::milliseconds(50));
    ASSERT_EQ(sub.state, "error") << logOf(*host);
    // Every event was given to it: what was written counts as delivered,
    // what its connection and its queue still held as dropped.
    EXPECT_EQ(sub.delivered + sub.dropped, kFlood) << logOf(*host);
    EXPECT_GT(sub.dropped, 0);
    EXPECT_NE(sub.lastFailure.find("never written"), std::string::npos) << sub.lastFailure;

    // What counts as delivered is what reaches it once it reads again.
    // Its old connection is gone: marks go on a new one, until its count
    // takes in what the old one brought, within one deadline for all the
    // marks; a subscriber that ended fails the test at once.
    stopped_->process().signal(SIGCONT);
    topic->subscribe(onewayQoS(), stoppedPrx_);
    ChildProcess& subscriber = stopped_->process();
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
    long received = -1;
    while (received != sub.delivered && subscriber.running() && std::chrono::steady_clock::now() < deadline) {
        const std::string before = subscriber.output();
        publish(publisher, "e2e_mark", {});
        CorvaneTestSupport::pollUntil([&] { return subscriber.output() != before || !subscriber.running(); },
                                      std::chrono::seconds(2));
        const std::string out = subscriber.output();
        const auto at = out.rfind("marked: ");
        if (at != std::string::npos) received = std::stol(out.substr(at + 8));
    }
    ASSERT_TRUE(subscriber.running()) << "the subscriber ended with code " << subscriber.wait(std::chrono::seconds(1))
                                      << "; its output:\n"
                                      << subscriber.output() << logOf(*host);
    EXPECT_EQ(received, sub.delivered) << subscriber.output();
    EXPECT_EQ(received + sub.dropped, kFlood);
}

TEST_F(MetricsTest, TheHttpEndpointServesTheCountersInTheTextFormat) {
    const int port = CorvaneTestSupport::freeLoopbackPort();
    auto* host = makeHost("service");
    host->setProperty("Corvane.Metrics.Listen", std::to_string(port));
    host->start();
    // A name that needs every escape of a label value.
    srcName_ = "src \"quoted\" back\\slash\nnewline";
    runScenario(*host);

    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(5);
    http.set_read_timeout(10);
    auto health = http.Get("/healthz");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    auto missing = http.Get("/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    auto res = http.Get("/metrics");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    TextFormat format;
    format.parse(res->body);
    if (HasFatalFailure()) return;

    const Corvane::TopicMetrics src = metricsOf(client_, *host)->getTopic(srcName_);
    const std::map<std::string, std::string> topic{{"topic", srcName_}};
    EXPECT_EQ(format.value("corvane_topic_events_published_total", topic), kEvents);
    EXPECT_EQ(format.value("corvane_topic_events_forwarded_total", topic), kEvents / 2);
    EXPECT_EQ(format.value("corvane_topic_events_filtered_total", topic), kEvents / 2);
    EXPECT_EQ(format.value("corvane_topic_deliveries_total", topic), src.delivered);
    EXPECT_EQ(
        format.value("corvane_topic_deliveries_dropped_total", {{"topic", srcName_}, {"reason", "subscriber_failed"}}),
        src.droppedFailed);
    EXPECT_EQ(format.value("corvane_topic_subscribers", {{"topic", srcName_}, {"state", "error"}}), 1);
    EXPECT_EQ(format.value("corvane_subscriber_events_delivered_total",
                           {{"topic", srcName_}, {"subscriber", "good"}, {"delivery", "oneway"}}),
              kEvents);
    EXPECT_EQ(format.value("corvane_link_events_forwarded_total", {{"topic", srcName_}, {"link", "dst"}}), kEvents / 2);
    EXPECT_EQ(format.value("corvane_link_outage", {{"topic", srcName_}, {"link", "dst"}}), 0);
    EXPECT_GT(format.value("corvane_process_resident_memory_bytes", {}), 0);
    EXPECT_EQ(format.types().at("corvane_connections"), "gauge");
    EXPECT_EQ(format.types().at("corvane_network_received_bytes_total"), "counter");

    host->stop();
    EXPECT_FALSE(http.Get("/healthz")) << "the endpoint ends with the service";
}

TEST_F(MetricsTest, ABadEndpointAddressStopsTheStartWithAOneLineReason) {
    auto* host = makeHost("service");
    host->setProperty("Corvane.Metrics.Listen", "127.0.0.1:notaport");
    EXPECT_THROW(host->start(), std::runtime_error);
    // The reason must name the property, so that an operator can tell which setting to correct.
    EXPECT_NE(host->log().find("Corvane.Metrics.Listen"), std::string::npos) << logOf(*host);
    EXPECT_EQ(host->log().find(".cpp:"), std::string::npos) << "a source path" << logOf(*host);
}

TEST_F(MetricsTest, AMetricsPortThatAnotherInstanceHoldsStopsTheStart) {
    const int port = CorvaneTestSupport::freeLoopbackPort();
    auto* first = makeHost("first");
    first->setProperty("Corvane.Metrics.Listen", std::to_string(port));
    first->start();
    auto* second = makeHost("second");
    second->setProperty("Corvane.Metrics.Listen", std::to_string(port));
    EXPECT_THROW(second->start(), std::runtime_error) << "both listen on " << port;
    EXPECT_NE(second->log().find("cannot serve the metrics endpoint on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << logOf(*second);
}

TEST_F(MetricsTest, WithAccessRulesAClientSeesOnlyTheTopicsItMayUse) {
    const auto rules = (dir_.path() / "rules.acl").string();
    // The temporary stream is closed at the end of this statement, so the rules are on disk before
    // the host starts.
    std::ofstream(rules) << "allow all on open* to loopback\n";
    auto* host = makeHost("service");
    host->setProperty("Corvane.Access.File", rules);
    host->start();
    auto manager = client_.manager(*host);
    manager->createTopic("open-1");
    auto metrics = metricsOf(client_, *host);

    const auto visible = metrics->getTopicMetrics();
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0].name, "open-1");
    // No topic "secret" was created, yet the answer is not NoSuchTopic as it is for an unknown
    // name without access rules: the refusal does not reveal whether the topic exists.
    EXPECT_THROW(metrics->getTopic("secret"), Zul::UnknownLocalException);
    // The process's counters need the right to administer every topic.
    EXPECT_THROW(metrics->getProcessMetrics(), Zul::UnknownLocalException);
}

// ---------------------------------------------------------------------------
// Logs

TEST_F(MetricsTest, EveryLogEntryIsOneLineWithNamesEscapedAndNoSourcePaths) {
    for (const char* format : {"text", "json"}) {
        SCOPED_TRACE(format);
        auto* host = makeHost(std::string("service-") + format);
        host->setTraceLevel("TopicManager", 1);
        host->setTraceLevel("Subscriber", 1);
        host->setProperty("Zul.LogFormat", format);
        host->start();
        auto manager = client_.manager(*host);
        auto topic = manager->createTopic("two\nlines");
        topic->subscribe(onewayQoS(), client_.communicator()->stringToProxy(stoppedSubscriberProxy()));
        auto publisher = topic->getPublisher();
        // The stopped subscriber's failure (a refused connection, whose text
        // has several lines) is traced once it surfaces.
        for (int e = 0; e < 50 && !host->waitForLog("is dropped: ", std::chrono::milliseconds(100)); ++e) {
            publish(publisher, "tick", {});
        }
        // A client that speaks another protocol: the runtime's warning
        // carries no source path either.
        httplib::Client stranger("127.0.0.1", host->managerPort());
        stranger.set_connection_timeout(5);
        stranger.set_read_timeout(5);
        (void)stranger.Get("/");
        EXPECT_TRUE(host->waitForLog("after a protocol error", kDeliveryDeadline)) << logOf(*host);
        host->stop();

        const std::string log = host->log();
        ASSERT_NE(log.find("is dropped: "), std::string::npos) << log;
        EXPECT_EQ(log.find(".cpp:"), std::string::npos) << "a source path in the log" << log;
        const bool json = std::string(format) == "json";
        const std::regex entry(json ? R"(^\{"time":"[^"]+","program":.*\}$)"
                                    : R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} .*)");
        std::istringstream in(log);
        int entries = 0;
        for (std::string line; std::getline(in, line);) {
            // The host's own status lines on standard output.
            if (line.rfind("tessary: ", 0) == 0) continue;
            EXPECT_TRUE(std::regex_match(line, entry)) << "not one whole entry: " << line;
            ++entries;
        }
        EXPECT_GE(entries, 2);
        const std::string created =
            json ? R"(creating new topic \"two\\nlines\")" : R"(creating new topic "two\nlines")";
        EXPECT_NE(log.find(created), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace CorvaneE2E
