/*
 * Packs the destination of oneway requests into one block of bytes and sends to it over a cached
 * connection. The constructor stores the encoded target and the endpoint text behind two lengths,
 * and identity(), proxy() and connection() decode what they need from that block when called. The
 * first send looks up a connection and keeps it under mutex_; a failed send drops it, so the next
 * one looks again. A null proxy is handled by fits() alone, which therefore comes before keyOf()
 * and the constructor.
 */
#include <Zul/LocalException.h>
#include <Zul/OnewayTarget.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/Connection.h"
#include "runtime/Endpoint.h"
#include "runtime/Instance.h"
#include "runtime/Invocation.h"
#include "runtime/Protocol.h"
#include "runtime/Reference.h"

namespace Zul {

using ZulInternal::ConnectionI;
using ZulInternal::EndpointSeq;
using ZulInternal::Instance;
using ZulInternal::Reference;
using ZulInternal::referenceOf;

namespace {

const Reference& referenceOfProxy(const ObjectPrx& proxy) { return *referenceOf(proxy->zul_reference()); }

// The endpoints a oneway request uses (TCP and TLS), as text that
// parseEndpoints reads back, their timeouts included (the first one's is
// the connect timeout).
std::string streamEndpoints(const Reference& ref) { return ZulInternal::endpointsToString(ref.usableEndpoints()); }

// The cast is unchecked; it holds because the constructor fills runtime_ from a Reference's
// instance().
Instance& instanceOf(const ZulUtil::Handle<ZulUtil::Shared>& runtime) noexcept {
    return static_cast<Instance&>(*runtime.get());
}

}  // namespace

bool OnewayTarget::fits(const ObjectPrx& proxy) {
    if (!proxy) return false;
    const Reference& ref = referenceOfProxy(proxy);
    if (ref.form() != Reference::Form::Oneway) return false;
    return std::any_of(ref.endpoints().begin(), ref.endpoints().end(),
                       [](const ZulInternal::Endpoint& ep) { return !ep.isDatagram(); });
}

std::string OnewayTarget::keyOf(const ObjectPrx& proxy) {
    const Reference& ref = referenceOfProxy(proxy);
    const Zul::ByteSeq& target = ref.encodedTarget();
    // Built with an explicit length because the encoded target is binary and may hold zero bytes.
    std::string key(reinterpret_cast<const char*>(target.data()), target.size());
    key += streamEndpoints(ref);
    return key;
}

OnewayTarget::OnewayTarget(const ObjectPrx& proxy) {
    const Reference& ref = referenceOfProxy(proxy);
    runtime_ = ZulUtil::Handle<ZulUtil::Shared>(ref.instance());
    const std::string key = keyOf(proxy);
    // One test covers both narrowing casts below: the target is a part of the key, so it cannot be
    // longer.
    if (key.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw MemoryLimitException(__FILE__, __LINE__, "a proxy's identity, facet and endpoints exceed 4 GiB");
    }
    // The second length is that of the whole key, not of the endpoint text. A 20-byte target with
    // 30 bytes of endpoints stores 20 and 50, and endpointsText() gets its 30 by subtraction.
    const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(ref.encodedTarget().size()),
                                    static_cast<std::uint32_t>(key.size())};
    bytes_ = std::make_unique_for_overwrite<Byte[]>(kSizesBytes + key.size());
    std::memcpy(bytes_.get(), sizes, kSizesBytes);
    std::memcpy(bytes_.get() + kSizesBytes, key.data(), key.size());
}

OnewayTarget::~OnewayTarget() = default;

std::string OnewayTarget::endpointsText() const {
    const std::span<const Byte> k = key();
    const std::size_t targetSize = encodedTarget().size();
    return std::string(reinterpret_cast<const char*>(k.data()) + targetSize, k.size() - targetSize);
}

Identity OnewayTarget::identity() const {
    ZulInternal::Protocol::WireReader in(encodedTarget().data(), encodedTarget().size());
    return in.readIdentity();
}

ObjectPrx OnewayTarget::proxy() const {
    ZulInternal::Protocol::WireReader in(encodedTarget().data(), encodedTarget().size());
    // The reader moves forward as it decodes, so the identity has to be read before the facet.
    Identity id = in.readIdentity();
    std::string facet = in.readString();
    const ZulInternal::InstancePtr instance(&instanceOf(runtime_));
    return ObjectPrx(new ObjectProxy(new Reference(instance, std::move(id), std::move(facet), Reference::Form::Oneway,
                                                   ZulInternal::parseEndpoints(endpointsText()), {}, -1)));
}

ConnectionPtr OnewayTarget::connection() {
    // Held during the lookup too, so threads that find no connection wait for the first one's
    // result instead of each starting a lookup.
    ZulUtil::SmallMutex::Lock lock(mutex_);
    if (connection_) return connection_;
    Instance& instance = instanceOf(runtime_);
    instance.checkNotDestroyed();
    connection_ = instance.getConnection(ZulInternal::parseEndpoints(endpointsText()));
    return connection_;
}

void OnewayTarget::forgetConnection(const ConnectionPtr& failed) noexcept {
    ZulUtil::SmallMutex::Lock lock(mutex_);
    // Another thread may have stored a newer connection since the failure; the comparison keeps
    // that one.
    if (connection_ == failed) connection_ = nullptr;
}

bool OnewayTarget::trySend(const EncodedRequest& request, const std::function<void()>& onSpace, UnsentNotice* unsent) {
    const ZulInternal::Protocol::RequestParts parts{encodedTarget(), request.head, request.params};
    for (int attempt = 0;; ++attempt) {
        ConnectionPtr connection;
        try {
            connection = this->connection();
            return static_cast<ConnectionI&>(*connection).trySendParts(parts, false, onSpace, unsent);
        } catch (const ZulInternal::NonRepeatable& nr) {
            // Earlier requests on that connection may be lost: say so, and
            // let the next send look for a connection again.
            forgetConnection(connection);
            nr.get()->raise();
        } catch (const LocalException& ex) {
            // A request that cannot have left gets one more try at once, on
            // a fresh connection (the old one may simply have been closed).
            forgetConnection(connection);
            // With attempt 0 a retryable failure falls through to the loop's second pass; with
            // attempt 1 any local exception is raised, so a request is tried at most twice.
            if (attempt > 0 || !ZulInternal::isRetryable(ex) || instanceOf(runtime_).isDestroyed()) ex.raise();
        }
    }
}

// Gives -1 when the caller is not on an I/O thread of this same runtime or no connection is
// cached; it never opens one.
int OnewayTarget::reactor() const {
    Instance* here = Instance::ofThisIoThread();
    if (here == nullptr || here != &instanceOf(runtime_)) return -1;
    ZulUtil::SmallMutex::Lock lock(mutex_);
    if (!connection_) return -1;
    return here->reactorIndex(static_cast<const ConnectionI&>(*connection_).reactor());
}

}  // namespace Zul
