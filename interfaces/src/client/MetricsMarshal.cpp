// Stream encoding of the metrics records.
#include <Corvane/Metrics.h>
#include <Zul/MarshalStream.h>

#include <cstddef>

namespace Corvane {

namespace {
// The fewest bytes one encoded record takes (a string at least its size
// byte, a long 8, an int 4, a bool 1, an empty sequence its size byte);
// they bound the counts read before anything is allocated.
constexpr std::size_t kMinSubscriberMetricsSize = 4 * 1 + 5 * 8;
// Adds up as name 1, cost 4, three counters 24, outage flag 1 and outageSince 8, which makes 38. A
// field added to LinkMetrics has to be added here as well.
constexpr std::size_t kMinLinkMetricsSize = 1 + 4 + 3 * 8 + 1 + 8;
// One string, eight longs, three ints and two empty sequences: 1 + 64 + 12 + 2 = 79. The nested
// records count only as their size bytes, since a topic may have no subscribers and no links.
constexpr std::size_t kMinTopicMetricsSize = 1 + 8 * 8 + 3 * 4 + 2 * 1;
}  // namespace

// The encoding carries no field names or tags, so the order of the writes is the format. The
// matching unmarshal must read the same fields in the same order.
void marshal(ZulInternal::MarshalStream& os, const SubscriberMetrics& v) {
    os.write(v.identity);
    os.write(v.delivery);
    os.write(v.state);
    os.write(v.delivered);
    os.write(v.queuedEvents);
    os.write(v.queuedBytes);
    os.write(v.dropped);
    os.write(v.lastFailure);
    os.write(v.lastFailureTime);
}

void unmarshal(ZulInternal::MarshalStream& is, SubscriberMetrics& v) {
    is.read(v.identity);
    is.read(v.delivery);
    is.read(v.state);
    is.read(v.delivered);
    is.read(v.queuedEvents);
    is.read(v.queuedBytes);
    is.read(v.dropped);
    is.read(v.lastFailure);
    is.read(v.lastFailureTime);
}

void marshal(ZulInternal::MarshalStream& os, const LinkMetrics& v) {
    os.write(v.name);
    os.write(v.cost);
    os.write(v.forwarded);
    os.write(v.filtered);
    os.write(v.lost);
    // The flag is written apart from outageSince, and both are sent whether or not there is an
    // outage, so the record has the same layout in either case.
    os.write(v.outage);
    os.write(v.outageSince);
}

void unmarshal(ZulInternal::MarshalStream& is, LinkMetrics& v) {
    is.read(v.name);
    is.read(v.cost);
    is.read(v.forwarded);
    is.read(v.filtered);
    is.read(v.lost);
    is.read(v.outage);
    is.read(v.outageSince);
}

void marshal(ZulInternal::MarshalStream& os, const TopicMetrics& v) {
    os.write(v.name);
    os.write(v.published);
    os.write(v.delivered);
    os.write(v.forwarded);
    os.write(v.filtered);
    os.write(v.droppedFailed);
    os.write(v.droppedQueueFull);
    os.write(v.droppedOutage);
    os.write(v.droppedGone);
    os.write(v.subscribersActive);
    os.write(v.subscribersError);
    os.write(v.subscribersEnded);
    // The count goes ahead of the elements because the reader sizes its vector from it. An empty
    // sequence is just the count 0.
    os.writeSize(v.subscribers.size());
    for (const SubscriberMetrics& s : v.subscribers) marshal(os, s);
    os.writeSize(v.links.size());
    for (const LinkMetrics& l : v.links) marshal(os, l);
}

void unmarshal(ZulInternal::MarshalStream& is, TopicMetrics& v) {
    is.read(v.name);
    is.read(v.published);
    is.read(v.delivered);
    is.read(v.forwarded);
    is.read(v.filtered);
    is.read(v.droppedFailed);
    is.read(v.droppedQueueFull);
    is.read(v.droppedOutage);
    is.read(v.droppedGone);
    is.read(v.subscribersActive);
    is.read(v.subscribersError);
    is.read(v.subscribersEnded);
    // Clearing first makes resize build fresh elements instead of keeping old ones when v is
    // reused.
    v.subscribers.clear();
    // The count is checked against the smallest record: 3 subscribers need at least 3 * 44 = 132
    // bytes.
    v.subscribers.resize(is.readCheckedSize(kMinSubscriberMetricsSize));
    for (SubscriberMetrics& s : v.subscribers) unmarshal(is, s);
    v.links.clear();
    // The links can be read only now, since their count sits right behind the last subscriber.
    v.links.resize(is.readCheckedSize(kMinLinkMetricsSize));
    for (LinkMetrics& l : v.links) unmarshal(is, l);
}

void marshal(ZulInternal::MarshalStream& os, const TopicMetricsSeq& v) {
    os.writeSize(v.size());
    for (const TopicMetrics& t : v) marshal(os, t);
}

void unmarshal(ZulInternal::MarshalStream& is, TopicMetricsSeq& v) {
    v.clear();
    // Uses the minimum for a whole topic, so a count of 2 needs at least 158 bytes. The nested
    // counts are checked again as each topic is read.
    v.resize(is.readCheckedSize(kMinTopicMetricsSize));
    for (TopicMetrics& t : v) unmarshal(is, t);
}

void marshal(ZulInternal::MarshalStream& os, const ProcessMetrics& v) {
    os.write(v.startTime);
    os.write(v.connections);
    os.write(v.connectionsTotal);
    os.write(v.bytesIn);
    os.write(v.bytesOut);
    os.write(v.messagesIn);
    os.write(v.messagesOut);
    os.write(v.dispatchBusy);
    os.write(v.ioBusy);
    os.write(v.residentBytes);
}

// Decoded on its own and not as a sequence element, which is why it has no minimum size constant.
// If a read throws, v is left partly filled.
void unmarshal(ZulInternal::MarshalStream& is, ProcessMetrics& v) {
    is.read(v.startTime);
    is.read(v.connections);
    is.read(v.connectionsTotal);
    is.read(v.bytesIn);
    is.read(v.bytesOut);
    is.read(v.messagesIn);
    is.read(v.messagesOut);
    is.read(v.dispatchBusy);
    is.read(v.ioBusy);
    is.read(v.residentBytes);
}

}  // namespace Corvane
