#pragma once

#include <Zul/ObjectAdapter.h>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/Endpoint.h"
#include "runtime/Instance.h"

namespace ZulInternal {

class Acceptor;
using AcceptorPtr = ZulUtil::Handle<Acceptor>;
class UdpReceiver;
using UdpReceiverPtr = ZulUtil::Handle<UdpReceiver>;

// The runtime's object adapter: the servant table, the listening endpoints
// (bound when the adapter is made, so proxies carry the real ports), the
// connections accepted on them and the count of dispatches in progress.
// Owned by the Instance (by name) and by whoever holds its handle; every
// method may be called from any thread.
class ObjectAdapterI : public Zul::ObjectAdapter {
public:
    ObjectAdapterI(const InstancePtr& instance, std::string name);
    // Binds every endpoint at once, so the real ports are known; raises
    // Zul::InitializationException when one cannot be bound. Called once,
    // right after construction, with a handle to the adapter held.
    void bind(const EndpointSeq& endpoints);
    ~ObjectAdapterI() override;

    std::string getName() const override { return name_; }
    Zul::CommunicatorPtr getCommunicator() const override;
    void activate() override;
    void deactivate() override;
    void waitForDeactivate() override;
    bool isDeactivated() const override;
    bool isActive() const override;
    Zul::ObjectPrx add(const Zul::ObjectPtr& servant, const Zul::Identity& id) override;
    Zul::ObjectPrx addFacet(const Zul::ObjectPtr& servant, const Zul::Identity& id, const std::string& facet) override;
    Zul::ObjectPtr remove(const Zul::Identity& id) override;
    Zul::ObjectPtr removeFacet(const Zul::Identity& id, const std::string& facet) override;
    Zul::ObjectPtr find(const Zul::Identity& id) const override;
    Zul::ObjectPtr findFacet(const Zul::Identity& id, const std::string& facet) const override;
    Zul::ObjectPrx createProxy(const Zul::Identity& id) const override;
    std::string getEndpoints() const override;

    Instance* instance() const noexcept { return instance_.get(); }
    // The endpoints with their bound ports.
    const EndpointSeq& publishedEndpoints() const noexcept { return published_; }
    // True when some facet of `id` is registered.
    bool hasIdentity(const Zul::Identity& id) const;

    // The result of the last servant lookup of one dispatching thread, valid
    // while the servant table has not changed since.
    struct ServantCache {
        std::uint64_t generation = ~std::uint64_t{0};
        Zul::Identity id;
        std::string facet;
        Zul::ObjectPtr servant;
        Zul::Blobject* blobject = nullptr;  // the servant, when it is a Blobject
        // The Current of the last request dispatched through this cache,
        // reused by the next (see dispatchRequest).
        Zul::Current current;
    };
    // findFacet, answered from `cache` when the table has not changed; the
    // requests of one connection mostly go to the same servant.
    Zul::ObjectPtr findFacetCached(const Zul::Identity& id, const std::string& facet, ServantCache& cache) const;
    // Where the requests of this adapter's connections are dispatched
    // (`<Adapter>.Dispatch`): Io, on the I/O thread that read them, for
    // servants that never block; Pool, on the dispatch pool, for servants
    // that may; Auto, on the I/O thread while the connection has nothing
    // waiting for the pool, under the ReactorWatch that relieves the thread
    // of a servant that blocks (the connection then uses the pool).
    // Datagram endpoints dispatch Auto as Pool.
    enum class DispatchMode { Auto, Pool, Io };
    DispatchMode dispatchMode() const noexcept { return dispatchMode_; }
    bool dispatchesOnIoThread() const noexcept { return dispatchMode_ == DispatchMode::Io; }
    // True when one of `endpoints` is one of ours.
    bool publishes(const EndpointSeq& endpoints) const;

    // Counts a dispatch (remote or collocated) for waitForDeactivate.
    class DispatchGuard {
    public:
        explicit DispatchGuard(ObjectAdapterI& adapter);
        ~DispatchGuard();
        DispatchGuard(const DispatchGuard&) = delete;
        DispatchGuard& operator=(const DispatchGuard&) = delete;

    private:
        ObjectAdapterI& adapter_;
    };
    // Raises ObjectAdapterDeactivatedException once deactivated; otherwise
    // counts a collocated dispatch (undone by endDirect).
    void beginDirect();
    void endDirect();

    // Connections accepted on this adapter.
    // False (and the connection is dropped) once deactivated.
    bool addConnection(const ConnectionIPtr& connection);
    void removeConnection(ConnectionI* connection);

private:
    void checkDeactivated() const;  // REQUIRES: mutex_ held
    bool deactivationDone() const;  // REQUIRES: mutex_ held

    const InstancePtr instance_;
    const std::string name_;
    const DispatchMode dispatchMode_;

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    enum class State { Holding, Active, Deactivated } state_ = State::Holding;
    std::map<Zul::Identity, std::map<std::string, Zul::ObjectPtr>> servants_;
    EndpointSeq published_;
    std::vector<AcceptorPtr> acceptors_;
    std::vector<UdpReceiverPtr> receivers_;
    std::set<ConnectionIPtr> connections_;
    std::atomic<int> dispatchCount_{0};
    std::atomic<std::uint64_t> generation_{0};  // changes with every add and remove
    std::atomic<bool> deactivated_{false};      // state_ is Deactivated
};

}  // namespace ZulInternal
