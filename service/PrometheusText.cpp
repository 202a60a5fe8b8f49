/*
 * Renders one snapshot of process, topic and retention metrics as a single text document. Constant
 * tables pair a family's name and help with a pointer to the member that holds its value, and
 * prometheusText walks those tables, reading the value from each process, topic, subscriber or
 * link record. The Writer collects the output and remembers the current family's name, so a family
 * must be opened before its samples are written. Families form the outer loops and topics the
 * inner ones, which keeps the samples of a family together under its header.
 */
#include "PrometheusText.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

namespace Corvane {

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// Writes the families one at a time: the header once, then each sample.
class Writer {
public:
    // Keeps the pointer, not a copy, so `name` must outlive the family's samples; the callers pass
    // string literals. The help text goes out unescaped and must therefore hold no newline or
    // backslash.
    void family(const char* name, const char* type, const char* help) {
        name_ = name;
        out_ << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
    }

    // For the family corvane_link_cost, labels topic "a" and link "b" and the value 3 give:
    // corvane_link_cost{topic="a",link="b"} 3
    void sample(const Labels& labels, std::int64_t value) {
        writeName(labels);
        out_ << ' ' << value << '\n';
    }

    // Seconds, from milliseconds, with millisecond precision.
    void seconds(const Labels& labels, std::int64_t millis) {
        writeName(labels);
        // Large enough for any input: the biggest 64-bit count of milliseconds has 16 digits
        // before the point once divided by 1000, so with blank, sign, fraction, newline and
        // terminator it takes 24 bytes. 1500 becomes " 1.500".
        char buf[40];
        std::snprintf(buf, sizeof buf, " %.3f\n", static_cast<double>(millis) / 1000.0);
        out_ << buf;
    }

    std::string text() const { return out_.str(); }

private:
    // Writes the name and labels without a trailing blank; the callers put it before the value.
    // Without labels the braces are left out too. Keys are written as they stand and only values
    // are escaped, so keys must be valid label names already.
    void writeName(const Labels& labels) {
        out_ << name_;
        if (labels.empty()) return;
        out_ << '{';
        bool first = true;
        for (const auto& [key, value] : labels) {
            if (!first) out_ << ',';
            first = false;
            out_ << key << "=\"" << escapeLabelValue(value) << '"';
        }
        out_ << '}';
    }

    // Borrowed from the last family() call.
    const char* name_ = "";
    std::ostringstream out_;
};

// The member pointer lets one loop read a different counter per row, as t.*c.field, without a
// branch for each metric.
struct TopicCounter {
    const char* name;
    const char* help;
    std::int64_t TopicMetrics::*field;
};

// A new row is enough to export another topic counter. The loop over this table writes the type
// "counter" for each row, so a value that can fall does not belong here.
constexpr TopicCounter kTopicCounters[] = {
    {"corvane_topic_events_published_total", "Events that entered the topic, from publishers and upstream links.",
     &TopicMetrics::published},
    {"corvane_topic_deliveries_total", "Events handed to the topic's subscribers (links excluded).",
     &TopicMetrics::delivered},
    {"corvane_topic_events_forwarded_total", "Events sent over the topic's links.", &TopicMetrics::forwarded},
    {"corvane_topic_events_filtered_total",
     "Events a link of the topic did not send because their cost exceeds the link's.", &TopicMetrics::filtered},
};

// Unlike a TopicCounter, a row here is not a family of its own: it becomes one value of the
// "reason" label within a shared family.
struct DropReasonField {
    const char* reason;
    std::int64_t TopicMetrics::*field;
};

// The strings are label values that queries match on, so renaming one starts a new time series.
constexpr DropReasonField kDropReasons[] = {
    {"subscriber_failed", &TopicMetrics::droppedFailed},
    {"queue_full", &TopicMetrics::droppedQueueFull},
    {"link_outage", &TopicMetrics::droppedOutage},
    {"downstream_gone", &TopicMetrics::droppedGone},
};

// Carries its own type because the table mixes running totals with gauges of the queue's present
// content.
struct SubscriberCounter {
    const char* name;
    const char* type;
    const char* help;
    std::int64_t SubscriberMetrics::*field;
};

constexpr SubscriberCounter kSubscriberCounters[] = {
    {"corvane_subscriber_events_delivered_total", "counter", "Events handed to the subscriber.",
     &SubscriberMetrics::delivered},
    {"corvane_subscriber_events_dropped_total", "counter", "Events given to the subscriber and not delivered.",
     &SubscriberMetrics::dropped},
    {"corvane_subscriber_queued_events", "gauge", "Events waiting in the subscriber's queue now.",
     &SubscriberMetrics::queuedEvents},
    {"corvane_subscriber_queued_bytes", "gauge",
     "In-parameter bytes of the events waiting in the subscriber's queue now.", &SubscriberMetrics::queuedBytes},
};

// Has no type field, as the loop that reads the table declares each row a counter; the link's
// gauges are written separately.
struct LinkCounter {
    const char* name;
    const char* help;
    std::int64_t LinkMetrics::*field;
};

constexpr LinkCounter kLinkCounters[] = {
    {"corvane_link_events_forwarded_total", "Events sent to the link's downstream topic.", &LinkMetrics::forwarded},
    {"corvane_link_events_filtered_total", "Events the link did not send because their cost exceeds the link's.",
     &LinkMetrics::filtered},
    {"corvane_link_events_lost_total", "Events the link could not send.", &LinkMetrics::lost},
};

// The values come from the single ProcessMetrics record, so these samples carry no labels.
struct ProcessCounter {
    const char* name;
    const char* type;
    const char* help;
    std::int64_t ProcessMetrics::*field;
};

constexpr ProcessCounter kProcessCounters[] = {
    {"corvane_connections", "gauge", "Open connections, incoming and outgoing.", &ProcessMetrics::connections},
    {"corvane_connections_opened_total", "counter", "Connections made or accepted.", &ProcessMetrics::connectionsTotal},
    {"corvane_network_received_bytes_total", "counter", "Bytes read from connections and datagrams.",
     &ProcessMetrics::bytesIn},
    {"corvane_network_sent_bytes_total", "counter", "Bytes written to connections and datagrams.",
     &ProcessMetrics::bytesOut},
    {"corvane_network_received_messages_total", "counter", "Protocol messages received (a batch is one).",
     &ProcessMetrics::messagesIn},
    {"corvane_network_sent_messages_total", "counter", "Protocol messages sent.", &ProcessMetrics::messagesOut},
    {"corvane_process_resident_memory_bytes", "gauge", "Resident memory of the process.",
     &ProcessMetrics::residentBytes},
};

}  // namespace

std::string escapeLabelValue(std::string_view value) {
    std::string out;
    // A lower bound that fits values without escapes; the string grows when there are some.
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The topics are walked again for each family rather than once overall, because a family's samples
// must stay together. With no topics, the topic, subscriber and link families still appear as
// headers without samples.
std::string prometheusText(const ProcessMetrics& p, const TopicMetricsSeq& topics, const RetentionStateSeq& retention) {
    Writer w;

    w.family("corvane_process_start_time_seconds", "gauge",
             "When the service started, in seconds since 1970-01-01 UTC.");
    // The start time is held in milliseconds, which seconds() divides by 1000.
    w.seconds({}, p.startTime);
    for (const ProcessCounter& c : kProcessCounters) {
        w.family(c.name, c.type, c.help);
        w.sample({}, p.*c.field);
    }
    w.family("corvane_dispatch_busy_seconds_total", "counter", "Time the dispatch threads spent running requests.");
    // The division turns microseconds into the milliseconds that seconds() expects and cuts off
    // the rest: 1234567 becomes 1234 and is written as 1.234.
    w.seconds({}, p.dispatchBusy / 1000);
    w.family("corvane_io_busy_seconds_total", "counter", "CPU time of the I/O threads.");
    w.seconds({}, p.ioBusy / 1000);

    for (const TopicCounter& c : kTopicCounters) {
        w.family(c.name, "counter", c.help);
        for (const TopicMetrics& t : topics) w.sample({{"topic", t.name}}, t.*c.field);
    }
    w.family("corvane_topic_deliveries_dropped_total", "counter", "Deliveries the topic dropped, by reason.");
    for (const TopicMetrics& t : topics) {
        // Each topic gets a line for each reason, also when the count is 0, so a series exists
        // before its first drop and a rate over it has a starting point.
        for (const DropReasonField& d : kDropReasons) {
            w.sample({{"topic", t.name}, {"reason", d.reason}}, t.*d.field);
        }
    }
    w.family("corvane_topic_subscribers", "gauge", "The topic's subscribers now, by state.");
    for (const TopicMetrics& t : topics) {
        // The braces allow only a conversion that cannot lose value, so a field type that does not
        // fit into 64 signed bits fails to compile.
        w.sample({{"topic", t.name}, {"state", "active"}}, std::int64_t{t.subscribersActive});
        w.sample({{"topic", t.name}, {"state", "error"}}, std::int64_t{t.subscribersError});
        w.sample({{"topic", t.name}, {"state", "ended"}}, std::int64_t{t.subscribersEnded});
    }

    // Builds the labels that the subscriber families have in common; using the same set in each
    // lets queries join them.
    auto subscriberLabels = [](const TopicMetrics& t, const SubscriberMetrics& s) {
        return Labels{{"topic", t.name}, {"subscriber", s.identity}, {"delivery", s.delivery}};
    };
    for (const SubscriberCounter& c : kSubscriberCounters) {
        w.family(c.name, c.type, c.help);
        for (const TopicMetrics& t : topics) {
            for (const SubscriberMetrics& s : t.subscribers) {
                w.sample(subscriberLabels(t, s), s.*c.field);
            }
        }
    }
    // The state is in the label and the value is constantly 1. A subscriber has one line here, so
    // after a change from active to error the active series ends instead of going to 0.
    w.family("corvane_subscriber_state", "gauge",
             "1 for the state the subscriber is in now (active, error, unsubscribed, replaced).");
    for (const TopicMetrics& t : topics) {
        for (const SubscriberMetrics& s : t.subscribers) {
            // A copy of its own, since the state label is added to this family only.
            Labels labels = subscriberLabels(t, s);
            labels.emplace_back("state", s.state);
            w.sample(labels, std::int64_t{1});
        }
    }
    w.family("corvane_subscriber_last_failure_timestamp_seconds", "gauge",
             "When the subscriber's last delivery failed, in seconds since 1970; 0 for never.");
    for (const TopicMetrics& t : topics) {
        for (const SubscriberMetrics& s : t.subscribers) {
            // A time of 0 is written as 0.000, which the help text declares to mean never.
            w.seconds(subscriberLabels(t, s), s.lastFailureTime);
        }
    }

    // The link families share these two labels; a link is told apart by its name within its topic.
    auto linkLabels = [](const TopicMetrics& t, const LinkMetrics& l) {
        return Labels{{"topic", t.name}, {"link", l.name}};
    };
    for (const LinkCounter& c : kLinkCounters) {
        w.family(c.name, "counter", c.help);
        for (const TopicMetrics& t : topics) {
            for (const LinkMetrics& l : t.links) w.sample(linkLabels(t, l), l.*c.field);
        }
    }
    w.family("corvane_link_cost", "gauge", "The link's cost.");
    for (const TopicMetrics& t : topics) {
        for (const LinkMetrics& l : t.links) w.sample(linkLabels(t, l), std::int64_t{l.cost});
    }
    w.family("corvane_link_outage", "gauge", "1 while the link's downstream instance cannot be reached, else 0.");
    for (const TopicMetrics& t : topics) {
        for (const LinkMetrics& l : t.links) {
            w.sample(linkLabels(t, l), std::int64_t{l.outage ? 1 : 0});
        }
    }
    w.family("corvane_link_outage_since_timestamp_seconds", "gauge",
             "When the link's current outage began, in seconds since 1970; 0 without one.");
    for (const TopicMetrics& t : topics) {
        for (const LinkMetrics& l : t.links) w.seconds(linkLabels(t, l), l.outageSince);
    }

    // Without retaining topics these families are left out altogether, headers included, unlike
    // the topic families above.
    if (!retention.empty()) {
        w.family("corvane_topic_retained_events", "gauge", "Events the topic retains now for late subscribers.");
        for (const RetentionState& r : retention) w.sample({{"topic", r.name}}, r.events);
        w.family("corvane_topic_retained_bytes", "gauge", "The memory its retained events take now.");
        for (const RetentionState& r : retention) w.sample({{"topic", r.name}}, r.bytes);
        w.family("corvane_topic_retained_oldest_timestamp_seconds", "gauge",
                 "When its oldest retained event was published, in seconds since 1970; 0 with none.");
        // The oldest event's time is in milliseconds like the other timestamps, and 0 when the
        // topic holds nothing.
        for (const RetentionState& r : retention) w.seconds({{"topic", r.name}}, r.oldestTime);
        w.family("corvane_topic_replays_total", "counter", "Subscriptions that asked for the retained events.");
        for (const RetentionState& r : retention) w.sample({{"topic", r.name}}, r.replays);
        w.family("corvane_topic_replayed_events_total", "counter", "Retained events handed to them.");
        for (const RetentionState& r : retention) w.sample({{"topic", r.name}}, r.replayed);
    }
    return w.text();
}

}  // namespace Corvane
