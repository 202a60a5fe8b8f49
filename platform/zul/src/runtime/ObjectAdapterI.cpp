/*
 * Keeps the servants of one adapter, its listening sockets and the connections that came in
 * through it, and shuts them down in order. bind makes the acceptors and receivers, activate
 * starts them, deactivate closes them, and waitForDeactivate blocks until the last connection and
 * dispatch are gone. mutex_ guards the state, the servant map and the connection set; the dispatch
 * count and the servant generation are atomics, so that the path of a request can mostly avoid the
 * mutex. published_ is filled by bind and read without a lock afterwards, so bind must be over
 * before other threads use the adapter.
 */
#include "runtime/ObjectAdapterI.h"

#include <Zul/Communicator.h>
#include <Zul/LocalException.h>
#include <Zul/Proxy.h>

#include "runtime/Acceptor.h"
#include "runtime/Connection.h"
#include "runtime/Udp.h"

namespace ZulInternal {

namespace {
// Names a servant in error messages; the facet is added only when there is one, as in "<identity>
// facet admin".
std::string describeServant(const Zul::Identity& id, const std::string& facet) {
    std::string s = Zul::identityToString(id);
    if (!facet.empty()) s += " facet " + facet;
    return s;
}

// Compares only transport, host and port, so endpoints that differ in other settings still count
// as one address. No name look-up is made here.
bool sameAddress(const Endpoint& a, const Endpoint& b) {
    return a.transport == b.transport && a.host == b.host && a.port == b.port;
}
}  // namespace

namespace {
// An adapter named "Hello" reads "Hello.Dispatch". The match is exact, so "Pool" raises just as an
// unknown word does, and the adapter's constructor fails with it.
ObjectAdapterI::DispatchMode readDispatchProperty(const InstancePtr& instance, const std::string& name) {
    const std::string key = name + ".Dispatch";
    const std::string value = instance->properties()->getProperty(key, "auto");
    if (value == "auto") return ObjectAdapterI::DispatchMode::Auto;
    if (value == "pool") return ObjectAdapterI::DispatchMode::Pool;
    if (value == "io") return ObjectAdapterI::DispatchMode::Io;
    throw Zul::InitializationException(__FILE__, __LINE__,
                                       "property " + key + " is \"" + value +
                                           "\"; use \"auto\" (the default), \"pool\" (servants that block) or "
                                           "\"io\" (servants that never block)");
}
}  // namespace

// The property is read through name_ because `name` has been moved from by then; the class must
// therefore declare instance_ and name_ before dispatchMode_.
ObjectAdapterI::ObjectAdapterI(const InstancePtr& instance, std::string name)
    : instance_(instance), name_(std::move(name)), dispatchMode_(readDispatchProperty(instance_, name_)) {}

void ObjectAdapterI::bind(const EndpointSeq& endpoints) {
    ObjectAdapterIPtr self(this);  // REQUIRES: the caller holds a handle too
    try {
        for (const auto& ep : endpoints) {
            if (ep.isDatagram()) {
                UdpReceiverPtr r = new UdpReceiver(instance_, self, ep);
                receivers_.push_back(r);
                // Publishes what the receiver reports after it is made, not the endpoint that was
                // asked for; the acceptors below do the same.
                published_.push_back(r->boundEndpoint());
            } else {
                AcceptorPtr a = new Acceptor(instance_, self, ep);
                acceptors_.push_back(a);
                published_.push_back(a->boundEndpoint());
            }
        }
    } catch (...) {
        // If the third endpoint fails, the two made before it are closed here; the failing one
        // never got into a list.
        for (auto& a : acceptors_) a->close();
        for (auto& r : receivers_) r->close();
        acceptors_.clear();
        receivers_.clear();
        throw;
    }
}

ObjectAdapterI::~ObjectAdapterI() = default;

Zul::CommunicatorPtr ObjectAdapterI::getCommunicator() const { return instance_->communicator(); }

// REQUIRES: mutex_ is held, since state_ is a plain member.
void ObjectAdapterI::checkDeactivated() const {
    if (state_ == State::Deactivated) throw Zul::ObjectAdapterDeactivatedException(__FILE__, __LINE__, name_);
}

void ObjectAdapterI::activate() {
    std::vector<AcceptorPtr> acceptors;
    std::vector<UdpReceiverPtr> receivers;
    {
        std::lock_guard lock(mutex_);
        checkDeactivated();
        if (state_ == State::Active) return;
        state_ = State::Active;
        // Copies, so that the sockets are started without holding mutex_.
        acceptors = acceptors_;
        receivers = receivers_;
    }
    for (auto& a : acceptors) a->start();
    for (auto& r : receivers) r->start();
}

void ObjectAdapterI::deactivate() {
    std::vector<AcceptorPtr> acceptors;
    std::vector<UdpReceiverPtr> receivers;
    std::set<ConnectionIPtr> connections;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Deactivated) return;
        // From here on addConnection refuses, so the copy of connections_ taken below misses no
        // connection.
        state_ = State::Deactivated;
        deactivated_ = true;
        acceptors.swap(acceptors_);
        receivers.swap(receivers_);
        // Copied, not swapped: each connection stays in the set until removeConnection takes it
        // out, and waitForDeactivate waits for that.
        connections = connections_;
    }
    for (auto& a : acceptors) a->close();
    for (auto& r : receivers) r->close();
    const Zul::ObjectAdapterDeactivatedException reason(__FILE__, __LINE__, name_);
    for (const auto& c : connections) c->closeGracefully(reason);
    instance_->removeAdapter(this);
    std::lock_guard lock(mutex_);
    // With no connection and no dispatch left, nobody else would wake the waiters.
    if (deactivationDone()) cond_.notify_all();
}

// REQUIRES: mutex_ is held. Each event that can make this true checks it again and notifies.
bool ObjectAdapterI::deactivationDone() const {
    return state_ == State::Deactivated && connections_.empty() && dispatchCount_.load() == 0;
}

void ObjectAdapterI::waitForDeactivate() {
    std::map<Zul::Identity, std::map<std::string, Zul::ObjectPtr>> servants;
    {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [this] { return deactivationDone(); });
        // Servants often hold their adapter: let them go once nothing can
        // be dispatched to them any more, outside the lock.
        servants.swap(servants_);
        // Makes every ServantCache filled earlier miss, so none keeps serving a servant that was
        // let go here.
        generation_.fetch_add(1);
    }
}

bool ObjectAdapterI::isDeactivated() const {
    std::lock_guard lock(mutex_);
    // True as soon as deactivate has begun, while connections and dispatches may still be
    // finishing.
    return state_ == State::Deactivated;
}

bool ObjectAdapterI::isActive() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Active;
}

Zul::ObjectPrx ObjectAdapterI::add(const Zul::ObjectPtr& servant, const Zul::Identity& id) {
    return addFacet(servant, id, "");
}

Zul::ObjectPrx ObjectAdapterI::addFacet(const Zul::ObjectPtr& servant, const Zul::Identity& id,
                                        const std::string& facet) {
    if (!servant) throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__, "cannot add a null servant");
    {
        std::lock_guard lock(mutex_);
        checkDeactivated();
        // Checked before servants_[id] creates an entry, which hasIdentity would otherwise report.
        if (id.name.empty()) throw Zul::IllegalIdentityException(__FILE__, __LINE__, id);
        auto& facets = servants_[id];
        // emplace leaves an existing servant in place, so a duplicate raises without replacing it.
        if (!facets.emplace(facet, servant).second) {
            throw Zul::AlreadyRegisteredException(__FILE__, __LINE__, "servant", describeServant(id, facet));
        }
        generation_.fetch_add(1);
    }
    // Outside the block above, because createProxy locks mutex_ itself.
    Zul::ObjectPrx prx = createProxy(id);
    return facet.empty() ? prx : prx->zul_facet(facet);
}

Zul::ObjectPtr ObjectAdapterI::remove(const Zul::Identity& id) { return removeFacet(id, ""); }

Zul::ObjectPtr ObjectAdapterI::removeFacet(const Zul::Identity& id, const std::string& facet) {
    std::lock_guard lock(mutex_);
    checkDeactivated();
    auto p = servants_.find(id);
    if (p == servants_.end() || p->second.count(facet) == 0) {
        throw Zul::NotRegisteredException(__FILE__, __LINE__, "servant", describeServant(id, facet));
    }
    Zul::ObjectPtr servant = p->second[facet];
    p->second.erase(facet);
    // An identity without facets must not stay in the map, or hasIdentity would still find it.
    if (p->second.empty()) servants_.erase(p);
    generation_.fetch_add(1);
    return servant;
}

Zul::ObjectPtr ObjectAdapterI::find(const Zul::Identity& id) const { return findFacet(id, ""); }

Zul::ObjectPtr ObjectAdapterI::findFacet(const Zul::Identity& id, const std::string& facet) const {
    std::lock_guard lock(mutex_);
    auto p = servants_.find(id);
    if (p == servants_.end()) return nullptr;
    auto q = p->second.find(facet);
    return q == p->second.end() ? nullptr : q->second;
}

// Looks a servant up without the mutex while nothing has changed. A cache filled at generation 5
// is good until an add or remove makes it 6; the next call then refills it under the lock. The
// cache itself is not guarded, so one thread at a time may use it. A null result is stored but
// never served from the cache.
Zul::ObjectPtr ObjectAdapterI::findFacetCached(const Zul::Identity& id, const std::string& facet,
                                               ServantCache& cache) const {
    if (cache.generation == generation_.load() && cache.servant && cache.id == id && cache.facet == facet) {
        return cache.servant;
    }
    std::lock_guard lock(mutex_);
    // Read under mutex_, where the generation is also raised, so the number fits the map searched
    // below.
    cache.generation = generation_.load();
    cache.id = id;
    cache.facet = facet;
    cache.servant = nullptr;
    if (auto p = servants_.find(id); p != servants_.end()) {
        if (auto q = p->second.find(facet); q != p->second.end()) cache.servant = q->second;
    }
    // A plain pointer, kept valid by cache.servant beside it; null when there is no servant or it
    // is no Blobject.
    cache.blobject = dynamic_cast<Zul::Blobject*>(cache.servant.get());
    return cache.servant;
}

bool ObjectAdapterI::hasIdentity(const Zul::Identity& id) const {
    std::lock_guard lock(mutex_);
    // True also when the identity has only named facets and no default one.
    return servants_.count(id) != 0;
}

bool ObjectAdapterI::publishes(const EndpointSeq& endpoints) const {
    for (const auto& mine : published_) {
        for (const auto& ep : endpoints) {
            if (sameAddress(mine, ep)) return true;
        }
    }
    return false;
}

Zul::ObjectPrx ObjectAdapterI::createProxy(const Zul::Identity& id) const {
    {
        std::lock_guard lock(mutex_);
        checkDeactivated();
    }
    if (id.name.empty()) throw Zul::IllegalIdentityException(__FILE__, __LINE__, id);
    // The reference carries all published endpoints, so a peer can try each of them.
    ReferencePtr ref = new Reference(instance_, id, "", Reference::Form::Twoway, published_, Zul::Context(), -1);
    return Zul::ObjectPrx(new Zul::ObjectProxy(ref));
}

std::string ObjectAdapterI::getEndpoints() const { return endpointsToString(published_); }

// The count is atomic so that a dispatch does not take the adapter's mutex
// twice more; only the last dispatch after deactivation takes it, to wake
// waitForDeactivate (which checks the count under the mutex).
ObjectAdapterI::DispatchGuard::DispatchGuard(ObjectAdapterI& adapter) : adapter_(adapter) {
    // Counts without looking at the state, unlike beginDirect.
    adapter_.dispatchCount_.fetch_add(1);
}

ObjectAdapterI::DispatchGuard::~DispatchGuard() { adapter_.endDirect(); }

void ObjectAdapterI::beginDirect() {
    // The check and the count are one step under the lock: either deactivate comes first and this
    // raises, or the call is counted and waitForDeactivate waits for it.
    std::lock_guard lock(mutex_);
    checkDeactivated();
    dispatchCount_.fetch_add(1);
}

void ObjectAdapterI::endDirect() {
    // fetch_sub returns the old value, so 1 means this was the last dispatch. deactivated_ can be
    // read without the lock, which state_ cannot.
    if (dispatchCount_.fetch_sub(1) == 1 && deactivated_.load()) {
        std::lock_guard lock(mutex_);
        if (deactivationDone()) cond_.notify_all();
    }
}

bool ObjectAdapterI::addConnection(const ConnectionIPtr& connection) {
    std::lock_guard lock(mutex_);
    // A connection let in now would be missed by deactivate and could hold up waitForDeactivate.
    if (state_ == State::Deactivated) return false;
    connections_.insert(connection);
    return true;
}

void ObjectAdapterI::removeConnection(ConnectionI* connection) {
    // Declared before the lock so that it is released after it: if this is the last handle, the
    // connection is destroyed with mutex_ free.
    ConnectionIPtr keep;
    std::lock_guard lock(mutex_);
    for (auto p = connections_.begin(); p != connections_.end(); ++p) {
        if (p->get() == connection) {
            keep = *p;
            connections_.erase(p);
            break;
        }
    }
    if (deactivationDone()) cond_.notify_all();
}

}  // namespace ZulInternal
