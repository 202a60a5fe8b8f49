#pragma once

#include <Zul/Config.h>
#include <Zul/Identity.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <memory>
#include <string>

#include "runtime/Endpoint.h"

namespace Zul {
// What the public headers see of a reference (Zul/Proxy.h): the counted,
// opaque base of the Reference below.
class ProxyReference : public ZulUtil::Shared {
protected:
    ProxyReference() = default;
};
}  // namespace Zul

namespace ZulInternal {

class Instance;
using InstancePtr = ZulUtil::Handle<Instance>;

// What a proxy refers to: identity, facet, delivery form, endpoints, default
// context and invocation timeout, in the runtime that made it. Immutable,
// so it is shared freely between proxies and threads; the change* methods
// return a new reference.
class Reference : public Zul::ProxyReference {
public:
    enum class Form : unsigned char { Twoway = 0, Oneway = 1, BatchOneway = 2, Datagram = 3, BatchDatagram = 4 };

    Reference(const InstancePtr& instance, Zul::Identity id, std::string facet, Form form, EndpointSeq endpoints,
              Zul::Context context, int timeoutMs);

    Instance* instance() const noexcept { return instance_.get(); }
    const InstancePtr& instancePtr() const noexcept { return instance_; }
    const Zul::Identity& identity() const noexcept { return id_; }
    const std::string& facet() const noexcept { return facet_ ? *facet_ : emptyFacet(); }
    Form form() const noexcept { return form_; }
    const EndpointSeq& endpoints() const noexcept { return endpoints_; }
    const Zul::Context& context() const noexcept { return context_ ? *context_ : emptyContext(); }
    int timeoutMs() const noexcept { return timeoutMs_; }
    // The identity and facet as a request encodes them, made once.
    const Zul::ByteSeq& encodedTarget() const noexcept { return encodedTarget_; }

    bool isTwoway() const noexcept { return form_ == Form::Twoway; }
    bool isBatch() const noexcept { return form_ == Form::BatchOneway || form_ == Form::BatchDatagram; }
    bool isDatagram() const noexcept { return form_ == Form::Datagram || form_ == Form::BatchDatagram; }

    // The endpoints of the transport that the form uses (UDP for the
    // datagram forms, TCP otherwise).
    EndpointSeq usableEndpoints() const;
    // The timeout for a call: the reference's, else the first usable
    // endpoint's, else -1.
    int effectiveTimeoutMs() const;

    ZulUtil::Handle<Reference> changeIdentity(const Zul::Identity& id) const;
    ZulUtil::Handle<Reference> changeFacet(const std::string& facet) const;
    ZulUtil::Handle<Reference> changeForm(Form form) const;
    ZulUtil::Handle<Reference> changeContext(const Zul::Context& ctx) const;
    ZulUtil::Handle<Reference> changeTimeout(int timeoutMs) const;

    // The proxy text: IDENTITY[#FACET][;FORM] @ ENDPOINTS.
    std::string toString() const;

    // Strict total order over everything above but the runtime.
    bool operator==(const Reference& other) const;
    bool operator<(const Reference& other) const;

    static const char* formName(Form form) noexcept;

private:
    static const Zul::Context& emptyContext() noexcept;
    static const std::string& emptyFacet() noexcept;

    InstancePtr instance_;
    Zul::Identity id_;
    // The facet and the context are null when empty, as for nearly every
    // proxy: a reference is kept by every proxy, and a thousand
    // subscribers' cost adds up.
    std::unique_ptr<const std::string> facet_;
    Form form_;
    int timeoutMs_;
    EndpointSeq endpoints_;
    std::shared_ptr<const Zul::Context> context_;
    Zul::ByteSeq encodedTarget_;
};
using ReferencePtr = ZulUtil::Handle<Reference>;

// The reference behind a proxy's opaque one (null stays null).
inline Reference* referenceOf(const ZulUtil::Handle<Zul::ProxyReference>& ref) noexcept {
    return static_cast<Reference*>(ref.get());
}

// Parses proxy text; "" (or blanks) gives null. Raises
// Zul::ProxyParseException, Zul::IdentityParseException or
// Zul::EndpointParseException naming the problem.
ReferencePtr parseReference(const InstancePtr& instance, const std::string& text);

}  // namespace ZulInternal
