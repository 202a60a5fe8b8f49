// Client side of Metrics: each operation with and without a context, over
// the shared call path (ProxyCall.h).
#include <Corvane/Metrics.h>

#include "ProxyCall.h"

namespace Corvane {

namespace {

using CorvaneDetail::invoke;
using CorvaneDetail::noArgs;
using CorvaneDetail::Raises;
using Zul::OperationMode;
using ZulInternal::MarshalStream;

}  // namespace

// Takes the id from the servant class, so both sides share one string.
const std::string& MetricsProxy::zul_staticId() { return Metrics::zul_staticId(); }

// A null pointer stands for no context given, which stays distinct from an explicit but empty one.
ProcessMetrics MetricsProxy::getProcessMetrics() { return getProcessMetricsImpl(nullptr); }
ProcessMetrics MetricsProxy::getProcessMetrics(const Zul::Context& ctx) {
    return getProcessMetricsImpl(&ctx);
}

ProcessMetrics MetricsProxy::getProcessMetricsImpl(const Zul::Context* ctx) {
    // Built once and shared by later calls. The text must equal the entry in the servant's
    // kOperations table, or dispatch answers OperationNotExist.
    static const std::string op = "getProcessMetrics";
    // There is a result to read back, so the proxy is checked before invoke starts the call.
    zul_checkTwowayOnly(op);
    return invoke<Metrics>(
        *this, op, OperationMode::Nonmutating, ctx, Raises<>{},
        [](Metrics& servant, const Zul::Current& current) {
            // The direct route: with a servant at hand the method is called as it is, and the
            // stream functions below are not needed.
            return servant.getProcessMetrics(current);
        },
        noArgs,
        [](MarshalStream& is) {
            ProcessMetrics result;
            unmarshal(is, result);
            return result;
        });
}

TopicMetricsSeq MetricsProxy::getTopicMetrics() { return getTopicMetricsImpl(nullptr); }
TopicMetricsSeq MetricsProxy::getTopicMetrics(const Zul::Context& ctx) {
    return getTopicMetricsImpl(&ctx);
}

// Works like getProcessMetricsImpl, but the reader goes through the sequence overload of
// unmarshal, which checks the count before it allocates.
TopicMetricsSeq MetricsProxy::getTopicMetricsImpl(const Zul::Context* ctx) {
    static const std::string op = "getTopicMetrics";
    zul_checkTwowayOnly(op);
    return invoke<Metrics>(
        *this, op, OperationMode::Nonmutating, ctx, Raises<>{},
        [](Metrics& servant, const Zul::Current& current) {
            return servant.getTopicMetrics(current);
        },
        noArgs,
        [](MarshalStream& is) {
            TopicMetricsSeq result;
            unmarshal(is, result);
            return result;
        });
}

TopicMetrics MetricsProxy::getTopic(const std::string& name) { return getTopicImpl(name, nullptr); }
TopicMetrics MetricsProxy::getTopic(const std::string& name, const Zul::Context& ctx) {
    return getTopicImpl(name, &ctx);
}

TopicMetrics MetricsProxy::getTopicImpl(const std::string& name, const Zul::Context* ctx) {
    static const std::string op = "getTopic";
    zul_checkTwowayOnly(op);
    // Raises names the user exception this operation may bring back; it must match what
    // dispatchGetTopic catches and writes. The lambdas capture name by reference, which holds
    // because the caller's string outlives this call.
    return invoke<Metrics>(
        *this, op, OperationMode::Nonmutating, ctx, Raises<NoSuchTopic>{},
        [&](Metrics& servant, const Zul::Current& current) {
            return servant.getTopic(name, current);
        },
        [&](MarshalStream& os) { os.write(name); },
        [](MarshalStream& is) {
            TopicMetrics result;
            unmarshal(is, result);
            return result;
        });
}

}  // namespace Corvane
