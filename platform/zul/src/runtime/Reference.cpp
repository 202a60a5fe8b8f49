/*
 * Builds, derives, compares, prints and parses the immutable targets of proxies. Parsing peels the
 * text from the right (endpoints, then form, then facet) until the identity is left, and hands the
 * pieces to the constructor. The change functions go through that constructor too, so the encoded
 * target always fits the identity and facet beside it. Printing and parsing share the form names
 * and the identity escaping, and both leave out context and timeout.
 */
#include "runtime/Reference.h"

#include <Zul/LocalException.h>
#include <ZulUtil/StringUtil.h>

#include <tuple>

#include "runtime/Instance.h"
#include "runtime/Protocol.h"

namespace ZulInternal {

namespace {

using ZulUtil::trim;

// The tuple holds references into `r`, so it must not outlive it. Form and timeout come back by
// value and cannot be tied, which is why the operators compare them separately.
auto key(const Reference& r) { return std::tie(r.identity(), r.facet(), r.endpoints(), r.context()); }

}  // namespace

Reference::Reference(const InstancePtr& instance, Zul::Identity id, std::string facet, Form form, EndpointSeq endpoints,
                     Zul::Context context, int timeoutMs)
    : instance_(instance),
      id_(std::move(id)),
      facet_(facet.empty() ? nullptr : std::make_unique<const std::string>(std::move(facet))),
      form_(form),
      timeoutMs_(timeoutMs),
      endpoints_(std::move(endpoints)),
      context_(context.empty() ? nullptr : std::make_shared<const Zul::Context>(std::move(context))) {
    // Reads the members, since the parameters were moved from above; `this->` is needed because
    // the parameter `facet` hides the accessor.
    Protocol::putIdentity(encodedTarget_, id_);
    Protocol::putString(encodedTarget_, this->facet());
}

const std::string& Reference::emptyFacet() noexcept {
    // Never destroyed, as the empty context.
    static const std::string* empty = new std::string;
    return *empty;
}

const Zul::Context& Reference::emptyContext() noexcept {
    // Never destroyed: proxies may be used while the process ends.
    static const Zul::Context* empty = new Zul::Context;
    return *empty;
}

// Keeps the order of the endpoints. The result is empty when none fits the form, for instance a
// oneway reference with UDP endpoints only.
EndpointSeq Reference::usableEndpoints() const {
    EndpointSeq result;
    for (const auto& ep : endpoints_) {
        if (ep.isDatagram() == isDatagram()) result.push_back(ep);
    }
    return result;
}

// Zero counts as a timeout that was set; only a negative value falls through to the endpoints.
// With -1 here, form oneway and a UDP endpoint listed before a TCP one of 5000 ms, the result is
// 5000.
int Reference::effectiveTimeoutMs() const {
    if (timeoutMs_ >= 0) return timeoutMs_;
    for (const auto& ep : endpoints_) {
        if (ep.isDatagram() == isDatagram()) return ep.timeoutMs;
    }
    return -1;
}

ReferencePtr Reference::changeIdentity(const Zul::Identity& id) const {
    return new Reference(instance_, id, facet(), form_, endpoints_, context(), timeoutMs_);
}
ReferencePtr Reference::changeFacet(const std::string& facet) const {
    return new Reference(instance_, id_, facet, form_, endpoints_, context(), timeoutMs_);
}
ReferencePtr Reference::changeForm(Form form) const {
    return new Reference(instance_, id_, facet(), form, endpoints_, context(), timeoutMs_);
}
ReferencePtr Reference::changeContext(const Zul::Context& ctx) const {
    return new Reference(instance_, id_, facet(), form_, endpoints_, ctx, timeoutMs_);
}
ReferencePtr Reference::changeTimeout(int timeoutMs) const {
    // Every negative value is stored as -1, so that -5 and -1 give references that compare equal.
    return new Reference(instance_, id_, facet(), form_, endpoints_, context(), timeoutMs < 0 ? -1 : timeoutMs);
}

// The parser matches against these names, so a changed name also changes which proxy texts are
// accepted.
const char* Reference::formName(Form form) noexcept {
    switch (form) {
        case Form::Twoway:
            return "twoway";
        case Form::Oneway:
            return "oneway";
        case Form::BatchOneway:
            return "batch-oneway";
        case Form::Datagram:
            return "datagram";
        case Form::BatchDatagram:
            return "batch-datagram";
    }
    // Reached only by a value outside the enumeration.
    return "twoway";
}

std::string Reference::toString() const {
    std::string s = Zul::identityToString(id_);
    if (facet_) {
        s.append(1, '#');
        // Written as an identity without a category, because parseReference reads the facet back
        // with stringToIdentity.
        s.append(Zul::identityToString(Zul::Identity{*facet_, ""}));
    }
    if (form_ != Form::Twoway) {
        s.append(1, ';');
        s.append(formName(form_));
    }
    if (!endpoints_.empty()) {
        s.append(" @ ");
        s.append(endpointsToString(endpoints_));
    }
    return s;
}

bool Reference::operator==(const Reference& other) const {
    return form_ == other.form_ && timeoutMs_ == other.timeoutMs_ && key(*this) == key(other);
}

// Neither key being less means that the keys are equal; then the form's numeric value decides
// (twoway before oneway), and the timeout last. This agrees with operator==.
bool Reference::operator<(const Reference& other) const {
    if (key(*this) < key(other)) return true;
    if (key(other) < key(*this)) return false;
    if (form_ != other.form_) return form_ < other.form_;
    return timeoutMs_ < other.timeoutMs_;
}

ReferencePtr parseReference(const InstancePtr& instance, const std::string& raw) {
    const std::string text = trim(raw);
    if (text.empty()) return nullptr;

    std::string left = text;
    EndpointSeq endpoints;
    const auto at = text.find('@');
    // A bare identity without `@' is valid and leaves the endpoints empty; a blank or `://' inside
    // the text shows that more than an identity was meant.
    if (at == std::string::npos &&
        (text.find_first_of(" \t") != std::string::npos || text.find("://") != std::string::npos)) {
        // An identity followed by endpoints, the `@' forgotten.
        throw Zul::ProxyParseException(__FILE__, __LINE__,
                                       "proxy `" + text +
                                           "' has no `@' between the identity and the endpoints; "
                                           "write `IDENTITY @ ENDPOINTS', for instance "
                                           "`Corvane/TopicManager @ tcp://127.0.0.1:10000'");
    }
    if (at != std::string::npos) {
        left = trim(text.substr(0, at));
        const std::string right = trim(text.substr(at + 1));
        if (right.empty()) {
            throw Zul::ProxyParseException(__FILE__, __LINE__, "no endpoints after `@' in proxy `" + text + "'");
        }
        endpoints = parseEndpoints(right);
    }

    Reference::Form form = Reference::Form::Twoway;
    // The form is cut off before the facet is looked for, since it stands last: `Foo#admin;oneway'
    // becomes `Foo#admin' and `oneway'. The other way round, the facet would be `admin;oneway'.
    if (auto semi = left.find(';'); semi != std::string::npos) {
        const std::string formText = trim(left.substr(semi + 1));
        left = trim(left.substr(0, semi));
        bool known = false;
        // A form added to the enumeration must be added to this list too, or its printed text is
        // refused here.
        for (auto f : {Reference::Form::Twoway, Reference::Form::Oneway, Reference::Form::BatchOneway,
                       Reference::Form::Datagram, Reference::Form::BatchDatagram}) {
            if (formText == Reference::formName(f)) {
                form = f;
                known = true;
            }
        }
        if (!known) {
            throw Zul::ProxyParseException(__FILE__, __LINE__,
                                           "unknown delivery form `" + formText + "' in proxy `" + text +
                                               "' (use twoway, oneway, batch-oneway, datagram or batch-datagram)");
        }
    }

    std::string facet;
    if (auto hash = left.find('#'); hash != std::string::npos) {
        const std::string facetText = left.substr(hash + 1);
        left = left.substr(0, hash);
        const Zul::Identity f = Zul::stringToIdentity(facetText);
        // The identity syntax splits at `/', so a category means that the facet held a bare one.
        if (!f.category.empty()) {
            throw Zul::ProxyParseException(__FILE__, __LINE__,
                                           "a facet must not contain an unescaped `/' in proxy `" + text + "'");
        }
        facet = f.name;
    }
    // The part before `#' is not trimmed again, so `Foo #admin @ ...' leaves `Foo ' with its blank
    // and is refused.
    if (left.empty() || left.find_first_of(" \t") != std::string::npos) {
        throw Zul::ProxyParseException(__FILE__, __LINE__, "missing or malformed identity in proxy `" + text + "'");
    }
    Zul::Identity id = Zul::stringToIdentity(left);
    if (id.name.empty()) {
        throw Zul::ProxyParseException(__FILE__, __LINE__, "the identity of proxy `" + text + "' has an empty name");
    }
    // With -1 the timeout of a call comes from the endpoints, until changeTimeout sets one.
    return new Reference(instance, std::move(id), std::move(facet), form, std::move(endpoints), Zul::Context(), -1);
}

}  // namespace ZulInternal
