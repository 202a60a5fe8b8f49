// Client side of Topic: each operation with and without a context, over the
// shared call path (ProxyCall.h).
#include <Corvane/Corvane.h>

#include "ProxyCall.h"

namespace Corvane {

namespace {

using CorvaneDetail::invoke;
using CorvaneDetail::noArgs;
using CorvaneDetail::noResult;
using CorvaneDetail::Raises;
using Zul::OperationMode;
using ZulInternal::MarshalStream;

}  // namespace

const std::string& TopicProxy::zul_staticId() {
    // Repeats the literal of Topic::zul_staticId; the two have to stay the same.
    static const std::string id = "::Corvane::Topic";
    return id;
}

std::string TopicProxy::getName() { return getNameImpl(nullptr); }
std::string TopicProxy::getName(const Zul::Context& ctx) { return getNameImpl(&ctx); }

// Both public overloads end here, so the name, mode and codecs of the operation are set in one
// place.
std::string TopicProxy::getNameImpl(const Zul::Context* ctx) {
    static const std::string op = "getName";
    // The name has to be returned, so the proxy is checked before anything is sent.
    zul_checkTwowayOnly(op);
    // The functions given to invoke cover two routes. The first calls a servant directly; the last
    // two write the arguments and read the result when the call goes through streams. Both routes
    // must give the same outcome, so a new parameter has to be added to each.
    return invoke<Topic>(
        *this, op, OperationMode::Nonmutating, ctx, Raises<>{},
        [](Topic& servant, const Zul::Current& current) { return servant.getName(current); },
        noArgs,
        [](MarshalStream& is) {
            std::string result;
            is.read(result);
            return result;
        });
}

Zul::ObjectPrx TopicProxy::getPublisher() { return getPublisherImpl(nullptr); }
Zul::ObjectPrx TopicProxy::getPublisher(const Zul::Context& ctx) { return getPublisherImpl(&ctx); }

// The result is the untyped base proxy, which the caller has to cast to its own interface.
Zul::ObjectPrx TopicProxy::getPublisherImpl(const Zul::Context* ctx) {
    static const std::string op = "getPublisher";
    zul_checkTwowayOnly(op);
    return invoke<Topic>(
        *this, op, OperationMode::Nonmutating, ctx, Raises<>{},
        [](Topic& servant, const Zul::Current& current) { return servant.getPublisher(current); },
        noArgs,
        [](MarshalStream& is) {
            Zul::ObjectPrx result;
            // Read by the stream itself, since unmarshal in this module serves only its own types.
            is.read(result);
            return result;
        });
}

void TopicProxy::subscribe(const QoS& qos, const Zul::ObjectPrx& subscriber) {
    subscribeImpl(qos, subscriber, nullptr);
}
void TopicProxy::subscribe(const QoS& qos, const Zul::ObjectPrx& subscriber,
                           const Zul::Context& ctx) {
    subscribeImpl(qos, subscriber, &ctx);
}

// No twoway check, unlike in getNameImpl: subscribe returns nothing, so there is no result that
// must be waited for.
void TopicProxy::subscribeImpl(const QoS& qos, const Zul::ObjectPrx& subscriber,
                               const Zul::Context* ctx) {
    static const std::string op = "subscribe";
    invoke<Topic>(
        *this, op, OperationMode::Normal, ctx, Raises<>{},
        [&](Topic& servant, const Zul::Current& current) {
            // The arguments reach a servant directly as references, with no encoding in between.
            servant.subscribe(qos, subscriber, current);
        },
        [&](MarshalStream& os) {
            // The order is part of the protocol: dispatchSubscribe reads qos first and then the
            // subscriber. Swapping the two here alone would make the servant decode one as the
            // other.
            os.write(qos);
            os.write(subscriber);
        },
        noResult);
}

void TopicProxy::unsubscribe(const Zul::ObjectPrx& subscriber) {
    unsubscribeImpl(subscriber, nullptr);
}
void TopicProxy::unsubscribe(const Zul::ObjectPrx& subscriber, const Zul::Context& ctx) {
    unsubscribeImpl(subscriber, &ctx);
}

void TopicProxy::unsubscribeImpl(const Zul::ObjectPrx& subscriber, const Zul::Context* ctx) {
    static const std::string op = "unsubscribe";
    // Idempotent, while subscribe is Normal: removing the same subscriber a second time is meant
    // to change nothing further, so an implementation has to accept a subscriber it no longer
    // knows.
    invoke<Topic>(
        *this, op, OperationMode::Idempotent, ctx, Raises<>{},
        [&](Topic& servant, const Zul::Current& current) {
            servant.unsubscribe(subscriber, current);
        },
        [&](MarshalStream& os) { os.write(subscriber); }, noResult);
}

void TopicProxy::link(const TopicPrx& topic, std::int32_t cost) { linkImpl(topic, cost, nullptr); }
void TopicProxy::link(const TopicPrx& topic, std::int32_t cost, const Zul::Context& ctx) {
    linkImpl(topic, cost, &ctx);
}

void TopicProxy::linkImpl(const TopicPrx& topic, std::int32_t cost, const Zul::Context* ctx) {
    static const std::string op = "link";
    // LinkExists is declared because dispatchLink writes it into the reply. It can reach the
    // caller only when there is a reply, and this operation does not insist on one.
    invoke<Topic>(
        *this, op, OperationMode::Normal, ctx, Raises<LinkExists>{},
        [&](Topic& servant, const Zul::Current& current) { servant.link(topic, cost, current); },
        [&](MarshalStream& os) {
            // Topic before cost, as dispatchLink reads them. The topic is encoded as a plain
            // object proxy, so its static type does not travel with it.
            marshal(os, topic);
            os.write(cost);
        },
        noResult);
}

void TopicProxy::unlink(const TopicPrx& topic) { unlinkImpl(topic, nullptr); }
void TopicProxy::unlink(const TopicPrx& topic, const Zul::Context& ctx) { unlinkImpl(topic, &ctx); }

void TopicProxy::unlinkImpl(const TopicPrx& topic, const Zul::Context* ctx) {
    static const std::string op = "unlink";
    // Normal mode, although unsubscribe is Idempotent: a second unlink of the same topic can raise
    // NoSuchLink, so repeating it does not give the same answer.
    invoke<Topic>(
        *this, op, OperationMode::Normal, ctx, Raises<NoSuchLink>{},
        [&](Topic& servant, const Zul::Current& current) { servant.unlink(topic, current); },
        [&](MarshalStream& os) { marshal(os, topic); }, noResult);
}

LinkInfoSeq TopicProxy::getLinkInfoSeq() { return getLinkInfoSeqImpl(nullptr); }
LinkInfoSeq TopicProxy::getLinkInfoSeq(const Zul::Context& ctx) { return getLinkInfoSeqImpl(&ctx); }

// Nonmutating, as it only reports the links. The check comes first because the sequence has to be
// returned.
LinkInfoSeq TopicProxy::getLinkInfoSeqImpl(const Zul::Context* ctx) {
    static const std::string op = "getLinkInfoSeq";
    zul_checkTwowayOnly(op);
    return invoke<Topic>(
        *this, op, OperationMode::Nonmutating, ctx, Raises<>{},
        [](Topic& servant, const Zul::Current& current) { return servant.getLinkInfoSeq(current); },
        noArgs,
        [](MarshalStream& is) {
            LinkInfoSeq result;
            // The overload for sequences bounds the count by the smallest LinkInfo, 6 bytes,
            // before it resizes; 5 links need at least 30 bytes.
            unmarshal(is, result);
            return result;
        });
}

void TopicProxy::destroy() { destroyImpl(nullptr); }
void TopicProxy::destroy(const Zul::Context& ctx) { destroyImpl(&ctx); }

// Neither arguments nor a result, hence noArgs and noResult. Being Normal and without a twoway
// check, it is treated like subscribe.
void TopicProxy::destroyImpl(const Zul::Context* ctx) {
    static const std::string op = "destroy";
    invoke<Topic>(
        *this, op, OperationMode::Normal, ctx, Raises<>{},
        [](Topic& servant, const Zul::Current& current) { servant.destroy(current); }, noArgs,
        noResult);
}

}  // namespace Corvane
