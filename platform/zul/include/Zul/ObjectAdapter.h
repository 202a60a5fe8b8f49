#pragma once

#include <Zul/Config.h>
#include <Zul/Identity.h>
#include <Zul/Object.h>
#include <Zul/Proxy.h>
#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <string>

namespace Zul {

// Serves servants under identities on a set of endpoints. Made by the
// communicator, not yet active; requests are dispatched once it is
// activated. All methods may be called from any thread.
class ZUL_API ObjectAdapter : public ZulUtil::Shared {
public:
    virtual std::string getName() const = 0;
    virtual CommunicatorPtr getCommunicator() const = 0;

    // Starts accepting connections and dispatching requests.
    virtual void activate() = 0;
    // Stops accepting, lets dispatches in progress finish, closes its
    // connections. Does not block; later local use raises
    // ObjectAdapterDeactivatedException. A second call does nothing.
    virtual void deactivate() = 0;
    // Blocks until deactivation has completed.
    virtual void waitForDeactivate() = 0;
    virtual bool isDeactivated() const = 0;
    // True between activate() and deactivate(): the adapter dispatches.
    virtual bool isActive() const = 0;

    // Registers a servant; returns its proxy. Raises
    // AlreadyRegisteredException when the identity is taken and
    // IllegalIdentityException for an empty name.
    virtual ObjectPrx add(const ObjectPtr& servant, const Identity& id) = 0;
    virtual ObjectPrx addFacet(const ObjectPtr& servant, const Identity& id, const std::string& facet) = 0;
    // Unregisters and returns the servant; raises NotRegisteredException.
    virtual ObjectPtr remove(const Identity& id) = 0;
    virtual ObjectPtr removeFacet(const Identity& id, const std::string& facet) = 0;
    // The servant, or null.
    virtual ObjectPtr find(const Identity& id) const = 0;
    virtual ObjectPtr findFacet(const Identity& id, const std::string& facet) const = 0;

    // A twoway proxy for the identity on this adapter's published endpoints
    // (with the real ports when they were chosen by the system).
    virtual ObjectPrx createProxy(const Identity& id) const = 0;

    // The endpoints, as text, with the ports actually bound.
    virtual std::string getEndpoints() const = 0;
};
using ObjectAdapterPtr = ZulUtil::Handle<ObjectAdapter>;

// A connection, as servants see it through Current::con.
class ZUL_API Connection : public ZulUtil::Shared {
public:
    // For instance "tcp local 127.0.0.1:4061 remote 127.0.0.1:53311".
    virtual std::string toString() const = 0;
    virtual std::string type() const = 0;  // "tcp", "ssl" or "udp"
    // The peer's "HOST:PORT" (IPv6 in brackets); "" when not known (a
    // datagram endpoint serves many peers).
    virtual std::string remoteAddress() const { return {}; }
    // The subject of the peer's verified TLS certificate, RFC 2253 form
    // (for instance "CN=reader,O=Example"); "" for plain TCP, UDP and a TLS
    // peer that sent no certificate.
    virtual std::string peerSubject() const { return {}; }
    // True when the peer is this very communicator: an accepted TCP or TLS
    // connection whose two ends are those of one of the communicator's own
    // outgoing connections (a proxy of this process calling an adapter of
    // this process over the network). False for every other peer and for
    // datagrams.
    virtual bool fromThisProcess() const { return false; }
};
using ConnectionPtr = ZulUtil::Handle<Connection>;

}  // namespace Zul
