#pragma once

// The public interfaces of the event service (definitions in
// interfaces/Corvane.zdl): the records and exceptions, the typed proxies
// that clients call, and the servant bases that the service implements.
// Wire forms, operation modes and type ids are listed in docs/interfaces.md.

#include <Zul/MarshalStream.h>
#include <Zul/Config.h>
#include <Zul/Current.h>
#include <Zul/Incoming.h>
#include <Zul/Object.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/Proxy.h>
#include <Zul/UserException.h>
#include <ZulUtil/Handle.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Corvane {

class TopicProxy;
using TopicPrx = Zul::ProxyPtr<TopicProxy>;
class TopicManagerProxy;
using TopicManagerPrx = Zul::ProxyPtr<TopicManagerProxy>;

// ---------------------------------------------------------------------------
// Records and dictionaries

// Quality of service given to Topic::subscribe.
using QoS = std::map<std::string, std::string>;

// One outgoing link of a topic. A plain value.
struct LinkInfo {
    TopicPrx topic;    // the linked topic
    std::string name;  // its name, as it returns it from getName
    std::int32_t cost = 0;

    bool operator==(const LinkInfo&) const = default;
};
using LinkInfoSeq = std::vector<LinkInfo>;

// Topic name to topic, ascending by name.
using TopicDict = std::map<std::string, TopicPrx>;

// ---------------------------------------------------------------------------
// User exceptions. Each carries the topic name it is about in `name`; they
// cross the wire as themselves (the library registers their factories when
// it is loaded).

// createTopic: a topic of this name exists already.
class TopicExists : public Zul::UserException {
public:
    TopicExists() = default;
    explicit TopicExists(std::string name);

    std::string zul_name() const override;  // "Corvane::TopicExists"
    std::string zul_id() const override;    // "::Corvane::TopicExists"
    void print(std::ostream& out) const override;
    std::unique_ptr<ZulUtil::Exception> clone() const override;
    [[noreturn]] void raise() const override;
    void writeMembers(ZulInternal::MarshalStream& os) const override;
    void readMembers(ZulInternal::MarshalStream& is) override;

    std::string name;
};

// retrieveTopic: no topic has this name.
class NoSuchTopic : public Zul::UserException {
public:
    NoSuchTopic() = default;
    explicit NoSuchTopic(std::string name);

    std::string zul_name() const override;  // "Corvane::NoSuchTopic"
    std::string zul_id() const override;    // "::Corvane::NoSuchTopic"
    void print(std::ostream& out) const override;
    std::unique_ptr<ZulUtil::Exception> clone() const override;
    [[noreturn]] void raise() const override;
    void writeMembers(ZulInternal::MarshalStream& os) const override;
    void readMembers(ZulInternal::MarshalStream& is) override;

    std::string name;
};

// link: the topic is linked to the named topic already.
class LinkExists : public Zul::UserException {
public:
    LinkExists() = default;
    explicit LinkExists(std::string name);

    std::string zul_name() const override;  // "Corvane::LinkExists"
    std::string zul_id() const override;    // "::Corvane::LinkExists"
    void print(std::ostream& out) const override;
    std::unique_ptr<ZulUtil::Exception> clone() const override;
    [[noreturn]] void raise() const override;
    void writeMembers(ZulInternal::MarshalStream& os) const override;
    void readMembers(ZulInternal::MarshalStream& is) override;

    std::string name;
};

// unlink: the topic has no link to the named topic.
class NoSuchLink : public Zul::UserException {
public:
    NoSuchLink() = default;
    explicit NoSuchLink(std::string name);

    std::string zul_name() const override;  // "Corvane::NoSuchLink"
    std::string zul_id() const override;    // "::Corvane::NoSuchLink"
    void print(std::ostream& out) const override;
    std::unique_ptr<ZulUtil::Exception> clone() const override;
    [[noreturn]] void raise() const override;
    void writeMembers(ZulInternal::MarshalStream& os) const override;
    void readMembers(ZulInternal::MarshalStream& is) override;

    std::string name;
};

// ---------------------------------------------------------------------------
// Proxies. A proxy may be used by several threads at once. Every operation
// exists without a context (the proxy's default context is sent) and with an
// explicit one. Operations that return a result raise
// Zul::TwowayOnlyException on a proxy that is not twoway, before anything is
// sent. Failures of the middleware are raised as its local exceptions; the
// declared user exceptions as themselves.

// Client side of a Topic (type id "::Corvane::Topic").
class TopicProxy : public Zul::ObjectProxy {
public:
    using Zul::ObjectProxy::ObjectProxy;

    std::string getName();
    std::string getName(const Zul::Context& ctx);
    Zul::ObjectPrx getPublisher();
    Zul::ObjectPrx getPublisher(const Zul::Context& ctx);
    void subscribe(const QoS& qos, const Zul::ObjectPrx& subscriber);
    void subscribe(const QoS& qos, const Zul::ObjectPrx& subscriber, const Zul::Context& ctx);
    void unsubscribe(const Zul::ObjectPrx& subscriber);
    void unsubscribe(const Zul::ObjectPrx& subscriber, const Zul::Context& ctx);
    // Raises LinkExists.
    void link(const TopicPrx& topic, std::int32_t cost);
    void link(const TopicPrx& topic, std::int32_t cost, const Zul::Context& ctx);
    // Raises NoSuchLink.
    void unlink(const TopicPrx& topic);
    void unlink(const TopicPrx& topic, const Zul::Context& ctx);
    LinkInfoSeq getLinkInfoSeq();
    LinkInfoSeq getLinkInfoSeq(const Zul::Context& ctx);
    void destroy();
    void destroy(const Zul::Context& ctx);

    static const std::string& zul_staticId();  // "::Corvane::Topic"

private:
    std::string getNameImpl(const Zul::Context* ctx);
    Zul::ObjectPrx getPublisherImpl(const Zul::Context* ctx);
    void subscribeImpl(const QoS& qos, const Zul::ObjectPrx& subscriber, const Zul::Context* ctx);
    void unsubscribeImpl(const Zul::ObjectPrx& subscriber, const Zul::Context* ctx);
    void linkImpl(const TopicPrx& topic, std::int32_t cost, const Zul::Context* ctx);
    void unlinkImpl(const TopicPrx& topic, const Zul::Context* ctx);
    LinkInfoSeq getLinkInfoSeqImpl(const Zul::Context* ctx);
    void destroyImpl(const Zul::Context* ctx);
};

// Client side of a TopicManager (type id "::Corvane::TopicManager").
class TopicManagerProxy : public Zul::ObjectProxy {
public:
    using Zul::ObjectProxy::ObjectProxy;

    // Raises TopicExists.
    TopicPrx createTopic(const std::string& name);
    TopicPrx createTopic(const std::string& name, const Zul::Context& ctx);
    // Raises NoSuchTopic.
    TopicPrx retrieveTopic(const std::string& name);
    TopicPrx retrieveTopic(const std::string& name, const Zul::Context& ctx);
    TopicDict retrieveAllTopics();
    TopicDict retrieveAllTopics(const Zul::Context& ctx);
    Zul::ChecksumDict getInterfaceChecksums();
    Zul::ChecksumDict getInterfaceChecksums(const Zul::Context& ctx);

    static const std::string& zul_staticId();  // "::Corvane::TopicManager"

private:
    TopicPrx createTopicImpl(const std::string& name, const Zul::Context* ctx);
    TopicPrx retrieveTopicImpl(const std::string& name, const Zul::Context* ctx);
    TopicDict retrieveAllTopicsImpl(const Zul::Context* ctx);
    Zul::ChecksumDict getInterfaceChecksumsImpl(const Zul::Context* ctx);
};

// ---------------------------------------------------------------------------
// Servant bases. The service derives its servants from them; dispatch() runs
// on the middleware's dispatch threads, so implementations must be safe to
// call from several threads at once. Each operation receives the request's
// Current last.

class Topic : public Zul::Object {
public:
    virtual std::string getName(const Zul::Current& = Zul::Current()) const = 0;
    virtual Zul::ObjectPrx getPublisher(const Zul::Current& = Zul::Current()) const = 0;
    virtual void subscribe(const QoS& qos, const Zul::ObjectPrx& subscriber,
                           const Zul::Current& = Zul::Current()) = 0;
    virtual void unsubscribe(const Zul::ObjectPrx& subscriber,
                             const Zul::Current& = Zul::Current()) = 0;
    virtual void link(const TopicPrx& topic, std::int32_t cost,
                      const Zul::Current& = Zul::Current()) = 0;
    virtual void unlink(const TopicPrx& topic, const Zul::Current& = Zul::Current()) = 0;
    virtual LinkInfoSeq getLinkInfoSeq(const Zul::Current& = Zul::Current()) const = 0;
    virtual void destroy(const Zul::Current& = Zul::Current()) = 0;

    // Type ids: "::Corvane::Topic", "::Zul::Object".
    bool zul_isA(const std::string& typeId, const Zul::Current& = Zul::Current()) const override;
    Zul::StringSeq zul_ids(const Zul::Current& = Zul::Current()) const override;
    std::string zul_id(const Zul::Current& = Zul::Current()) const override;
    static const std::string& zul_staticId();  // "::Corvane::Topic"

    // Looks the operation name up in the sorted table of Topic's operations;
    // an unknown name (case matters) answers OperationNotExist without
    // reading the request.
    Zul::DispatchStatus dispatch(ZulInternal::Incoming& in, const Zul::Current& current) override;

    // One routine per operation: reads the arguments from in.is(), calls the
    // operation, writes its result or declared exception to in.os(). Also
    // used by the dispatchers of derived interfaces.
    Zul::DispatchStatus dispatchGetName(ZulInternal::Incoming& in, const Zul::Current& current);
    Zul::DispatchStatus dispatchGetPublisher(ZulInternal::Incoming& in,
                                             const Zul::Current& current);
    Zul::DispatchStatus dispatchSubscribe(ZulInternal::Incoming& in, const Zul::Current& current);
    Zul::DispatchStatus dispatchUnsubscribe(ZulInternal::Incoming& in, const Zul::Current& current);
    Zul::DispatchStatus dispatchLink(ZulInternal::Incoming& in, const Zul::Current& current);
    Zul::DispatchStatus dispatchUnlink(ZulInternal::Incoming& in, const Zul::Current& current);
    Zul::DispatchStatus dispatchGetLinkInfoSeq(ZulInternal::Incoming& in,
                                               const Zul::Current& current);
    Zul::DispatchStatus dispatchDestroy(ZulInternal::Incoming& in, const Zul::Current& current);
};
using TopicPtr = ZulUtil::Handle<Topic>;

class TopicManager : public Zul::Object {
public:
    virtual TopicPrx createTopic(const std::string& name, const Zul::Current& = Zul::Current()) = 0;
    virtual TopicPrx retrieveTopic(const std::string& name,
                                   const Zul::Current& = Zul::Current()) = 0;
    virtual TopicDict retrieveAllTopics(const Zul::Current& = Zul::Current()) = 0;
    virtual Zul::ChecksumDict getInterfaceChecksums(
        const Zul::Current& = Zul::Current()) const = 0;

    // Type ids: "::Corvane::TopicManager", "::Zul::Object".
    bool zul_isA(const std::string& typeId, const Zul::Current& = Zul::Current()) const override;
    Zul::StringSeq zul_ids(const Zul::Current& = Zul::Current()) const override;
    std::string zul_id(const Zul::Current& = Zul::Current()) const override;
    static const std::string& zul_staticId();  // "::Corvane::TopicManager"

    Zul::DispatchStatus dispatch(ZulInternal::Incoming& in, const Zul::Current& current) override;

    Zul::DispatchStatus dispatchCreateTopic(ZulInternal::Incoming& in, const Zul::Current& current);
    Zul::DispatchStatus dispatchRetrieveTopic(ZulInternal::Incoming& in,
                                              const Zul::Current& current);
    Zul::DispatchStatus dispatchRetrieveAllTopics(ZulInternal::Incoming& in,
                                                  const Zul::Current& current);
    Zul::DispatchStatus dispatchGetInterfaceChecksums(ZulInternal::Incoming& in,
                                                      const Zul::Current& current);
};
using TopicManagerPtr = ZulUtil::Handle<TopicManager>;

// ---------------------------------------------------------------------------
// Marshalling of the module's types on the middleware's stream. Proxies are
// written as base-object proxies and read back without contacting their
// objects; a null proxy stays null. Readers raise Zul::MarshalException (or
// one of its kinds) for bytes that end early or do not decode.

void marshal(ZulInternal::MarshalStream& os, const TopicPrx& v);
void unmarshal(ZulInternal::MarshalStream& is, TopicPrx& v);
void marshal(ZulInternal::MarshalStream& os, const LinkInfo& v);
void unmarshal(ZulInternal::MarshalStream& is, LinkInfo& v);
void marshal(ZulInternal::MarshalStream& os, const LinkInfoSeq& v);
void unmarshal(ZulInternal::MarshalStream& is, LinkInfoSeq& v);
void marshal(ZulInternal::MarshalStream& os, const TopicDict& v);
void unmarshal(ZulInternal::MarshalStream& is, TopicDict& v);

}  // namespace Corvane
