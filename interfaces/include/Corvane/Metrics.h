#pragma once

// The service's counters as records (definitions in
// interfaces/CorvaneMetrics.zdl): the Metrics object registered beside the
// topic manager, its typed proxy, its servant base and the marshalling of
// its records. Part of the client library.

#include <Corvane/Corvane.h>
#include <Zul/Config.h>
#include <Zul/Current.h>
#include <Zul/Incoming.h>
#include <Zul/MarshalStream.h>
#include <Zul/Object.h>
#include <Zul/Proxy.h>
#include <ZulUtil/Handle.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Corvane {

class MetricsProxy;
using MetricsPrx = Zul::ProxyPtr<MetricsProxy>;

// ---------------------------------------------------------------------------
// Records. Plain values; counts are totals since the service started unless
// the field says "now"; times are milliseconds since 1970-01-01 UTC, 0 for
// none.

struct SubscriberMetrics {
    std::string identity;
    std::string delivery;  // "oneway", "batch", "datagram", "batch-datagram", "link"
    std::string state;     // "active", "error", "unsubscribed", "replaced"
    std::int64_t delivered = 0;
    std::int64_t queuedEvents = 0;  // now
    std::int64_t queuedBytes = 0;   // now
    std::int64_t dropped = 0;
    std::string lastFailure;  // one line; empty for none
    std::int64_t lastFailureTime = 0;

    bool operator==(const SubscriberMetrics&) const = default;
};
using SubscriberMetricsSeq = std::vector<SubscriberMetrics>;

struct LinkMetrics {
    std::string name;  // the downstream topic
    std::int32_t cost = 0;
    std::int64_t forwarded = 0;
    std::int64_t filtered = 0;
    std::int64_t lost = 0;
    bool outage = false;  // now
    std::int64_t outageSince = 0;

    bool operator==(const LinkMetrics&) const = default;
};
using LinkMetricsSeq = std::vector<LinkMetrics>;

struct TopicMetrics {
    std::string name;
    std::int64_t published = 0;
    std::int64_t delivered = 0;
    std::int64_t forwarded = 0;
    std::int64_t filtered = 0;
    std::int64_t droppedFailed = 0;
    std::int64_t droppedQueueFull = 0;
    std::int64_t droppedOutage = 0;
    std::int64_t droppedGone = 0;
    std::int32_t subscribersActive = 0;  // now
    std::int32_t subscribersError = 0;   // now
    std::int32_t subscribersEnded = 0;   // now
    SubscriberMetricsSeq subscribers;
    LinkMetricsSeq links;

    bool operator==(const TopicMetrics&) const = default;
};
using TopicMetricsSeq = std::vector<TopicMetrics>;

struct ProcessMetrics {
    std::int64_t startTime = 0;
    std::int64_t connections = 0;  // now
    std::int64_t connectionsTotal = 0;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t messagesIn = 0;
    std::int64_t messagesOut = 0;
    std::int64_t dispatchBusy = 0;  // microseconds
    std::int64_t ioBusy = 0;        // microseconds
    std::int64_t residentBytes = 0;  // now

    bool operator==(const ProcessMetrics&) const = default;
};

// ---------------------------------------------------------------------------
// Proxy. May be used by several threads at once; every operation exists
// with and without an explicit context, and raises Zul::TwowayOnlyException
// on a proxy that is not twoway, before anything is sent.

// Client side of a Metrics object (type id "::Corvane::Metrics").
class MetricsProxy : public Zul::ObjectProxy {
public:
    using Zul::ObjectProxy::ObjectProxy;

    ProcessMetrics getProcessMetrics();
    ProcessMetrics getProcessMetrics(const Zul::Context& ctx);
    TopicMetricsSeq getTopicMetrics();
    TopicMetricsSeq getTopicMetrics(const Zul::Context& ctx);
    // Raises NoSuchTopic.
    TopicMetrics getTopic(const std::string& name);
    TopicMetrics getTopic(const std::string& name, const Zul::Context& ctx);

    static const std::string& zul_staticId();  // "::Corvane::Metrics"

private:
    ProcessMetrics getProcessMetricsImpl(const Zul::Context* ctx);
    TopicMetricsSeq getTopicMetricsImpl(const Zul::Context* ctx);
    TopicMetrics getTopicImpl(const std::string& name, const Zul::Context* ctx);
};

// ---------------------------------------------------------------------------
// Servant base; dispatch() runs on the middleware's dispatch threads, so
// implementations must be safe to call from several threads at once.

class Metrics : public Zul::Object {
public:
    virtual ProcessMetrics getProcessMetrics(const Zul::Current& = Zul::Current()) const = 0;
    virtual TopicMetricsSeq getTopicMetrics(const Zul::Current& = Zul::Current()) const = 0;
    virtual TopicMetrics getTopic(const std::string& name,
                                  const Zul::Current& = Zul::Current()) const = 0;

    // Type ids: "::Corvane::Metrics", "::Zul::Object".
    bool zul_isA(const std::string& typeId, const Zul::Current& = Zul::Current()) const override;
    Zul::StringSeq zul_ids(const Zul::Current& = Zul::Current()) const override;
    std::string zul_id(const Zul::Current& = Zul::Current()) const override;
    static const std::string& zul_staticId();  // "::Corvane::Metrics"

    // Operations, in ascending byte order: "getProcessMetrics", "getTopic",
    // "getTopicMetrics", "zul_id", "zul_ids", "zul_isA", "zul_ping". Any
    // other name answers OperationNotExist without reading the request.
    Zul::DispatchStatus dispatch(ZulInternal::Incoming& in, const Zul::Current& current) override;

    Zul::DispatchStatus dispatchGetProcessMetrics(ZulInternal::Incoming& in,
                                                  const Zul::Current& current);
    Zul::DispatchStatus dispatchGetTopicMetrics(ZulInternal::Incoming& in,
                                                const Zul::Current& current);
    Zul::DispatchStatus dispatchGetTopic(ZulInternal::Incoming& in, const Zul::Current& current);
};
using MetricsPtr = ZulUtil::Handle<Metrics>;

// ---------------------------------------------------------------------------
// Marshalling: fields in declaration order (a long is 8 bytes, a bool one).
// Readers raise Zul::MarshalException (or one of its kinds) for bytes that
// end early or do not decode; a sequence's count is checked against the
// bytes left before anything is allocated.

void marshal(ZulInternal::MarshalStream& os, const SubscriberMetrics& v);
void unmarshal(ZulInternal::MarshalStream& is, SubscriberMetrics& v);
void marshal(ZulInternal::MarshalStream& os, const LinkMetrics& v);
void unmarshal(ZulInternal::MarshalStream& is, LinkMetrics& v);
void marshal(ZulInternal::MarshalStream& os, const TopicMetrics& v);
void unmarshal(ZulInternal::MarshalStream& is, TopicMetrics& v);
void marshal(ZulInternal::MarshalStream& os, const TopicMetricsSeq& v);
void unmarshal(ZulInternal::MarshalStream& is, TopicMetricsSeq& v);
void marshal(ZulInternal::MarshalStream& os, const ProcessMetrics& v);
void unmarshal(ZulInternal::MarshalStream& is, ProcessMetrics& v);

}  // namespace Corvane
