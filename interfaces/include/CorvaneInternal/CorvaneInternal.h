#pragma once

// The interfaces that topics use among themselves, also between service
// instances (definitions in interfaces/CorvaneInternal.zdl): TopicLink, the
// link object of a topic, and TopicInternal, a Topic that also hands out its
// link object. Part of the service, not of the client library.

#include <Corvane/Corvane.h>
#include <Zul/MarshalStream.h>
#include <Zul/Config.h>
#include <Zul/Current.h>
#include <Zul/Incoming.h>
#include <Zul/Object.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/OperationMode.h>
#include <Zul/Proxy.h>
#include <ZulUtil/Handle.h>

#include <string>

namespace CorvaneInternal {

class TopicLinkProxy;
using TopicLinkPrx = Zul::ProxyPtr<TopicLinkProxy>;
class TopicInternalProxy;
using TopicInternalPrx = Zul::ProxyPtr<TopicInternalProxy>;

// ---------------------------------------------------------------------------
// Proxies. A proxy may be used by several threads at once.

// Client side of a TopicLink (type id "::Corvane::TopicLink").
class TopicLinkProxy : public Zul::ObjectProxy {
public:
    using Zul::ObjectProxy::ObjectProxy;

    // Sends one event (mode Normal). Works on every delivery form; the
    // service sends it through batched oneway proxies. Never retried once
    // the request may have reached its target. A user exception in the
    // reply is raised as Zul::UnknownUserException.
    void forward(const std::string& op, Zul::OperationMode mode, const Zul::ByteSeq& data,
                 const Zul::Context& context);
    void forward(const std::string& op, Zul::OperationMode mode, const Zul::ByteSeq& data,
                 const Zul::Context& context, const Zul::Context& ctx);

    static const std::string& zul_staticId();  // "::Corvane::TopicLink"

private:
    void forwardImpl(const std::string& op, Zul::OperationMode mode, const Zul::ByteSeq& data,
                     const Zul::Context& context, const Zul::Context* ctx);
};

// Client side of a TopicInternal (type id "::Corvane::TopicInternal"): every
// Topic operation and getLinkProxy.
class TopicInternalProxy : public Corvane::TopicProxy {
public:
    using Corvane::TopicProxy::TopicProxy;

    // The topic's link object, possibly null (mode Idempotent, so retried
    // under the middleware's retry rules). Raises Zul::TwowayOnlyException
    // naming "getLinkProxy", before anything is sent, on a proxy that is not
    // twoway.
    TopicLinkPrx getLinkProxy();
    TopicLinkPrx getLinkProxy(const Zul::Context& ctx);

    static const std::string& zul_staticId();  // "::Corvane::TopicInternal"

private:
    TopicLinkPrx getLinkProxyImpl(const Zul::Context* ctx);
};

// ---------------------------------------------------------------------------
// Servant bases; dispatch() runs on the middleware's dispatch threads.

class TopicLink : public Zul::Object {
public:
    virtual void forward(const std::string& op, Zul::OperationMode mode, const Zul::ByteSeq& data,
                         const Zul::Context& context, const Zul::Current& = Zul::Current()) = 0;

    // Type ids: "::Corvane::TopicLink", "::Zul::Object".
    bool zul_isA(const std::string& typeId, const Zul::Current& = Zul::Current()) const override;
    Zul::StringSeq zul_ids(const Zul::Current& = Zul::Current()) const override;
    std::string zul_id(const Zul::Current& = Zul::Current()) const override;
    static const std::string& zul_staticId();  // "::Corvane::TopicLink"

    // Operations, in ascending byte order: "forward", "zul_id", "zul_ids",
    // "zul_isA", "zul_ping". Any other name (case matters) answers
    // OperationNotExist without reading the request.
    Zul::DispatchStatus dispatch(ZulInternal::Incoming& in, const Zul::Current& current) override;

    // Reads op, mode, data and context in that order and calls forward.
    Zul::DispatchStatus dispatchForward(ZulInternal::Incoming& in, const Zul::Current& current);
};
using TopicLinkPtr = ZulUtil::Handle<TopicLink>;

class TopicInternal : public Corvane::Topic {
public:
    virtual TopicLinkPrx getLinkProxy(const Zul::Current& = Zul::Current()) = 0;

    // Type ids: "::Corvane::Topic", "::Corvane::TopicInternal", "::Zul::Object".
    bool zul_isA(const std::string& typeId, const Zul::Current& = Zul::Current()) const override;
    Zul::StringSeq zul_ids(const Zul::Current& = Zul::Current()) const override;
    std::string zul_id(const Zul::Current& = Zul::Current()) const override;
    static const std::string& zul_staticId();  // "::Corvane::TopicInternal"

    // Operations, in ascending byte order: "destroy", "getLinkInfoSeq",
    // "getLinkProxy", "getName", "getPublisher", "link", "subscribe",
    // "unlink", "unsubscribe", "zul_id", "zul_ids", "zul_isA", "zul_ping".
    // The Topic operations go to Topic's dispatch routines. Any other name
    // answers OperationNotExist without reading the request.
    Zul::DispatchStatus dispatch(ZulInternal::Incoming& in, const Zul::Current& current) override;

    // Reads nothing; writes the returned proxy (null allowed).
    Zul::DispatchStatus dispatchGetLinkProxy(ZulInternal::Incoming& in,
                                             const Zul::Current& current);
};
using TopicInternalPtr = ZulUtil::Handle<TopicInternal>;

// ---------------------------------------------------------------------------
// Stream encoding of the internal proxies: written as base-object proxies,
// read back without contacting the object or testing its type (null stays
// null).

void marshal(ZulInternal::MarshalStream& os, const TopicLinkPrx& v);
void unmarshal(ZulInternal::MarshalStream& is, TopicLinkPrx& v);
void marshal(ZulInternal::MarshalStream& os, const TopicInternalPrx& v);
void unmarshal(ZulInternal::MarshalStream& is, TopicInternalPrx& v);

}  // namespace CorvaneInternal
