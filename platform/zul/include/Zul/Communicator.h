#pragma once

#include <Zul/Config.h>
#include <Zul/Logger.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/Properties.h>
#include <Zul/Proxy.h>
#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <string>

namespace Zul {

class RuntimeInstance;

// The runtime of one program: its properties, logger, thread pools,
// connections and object adapters. Made by initialize(); all methods may be
// called from any thread.
class ZUL_API Communicator : public ZulUtil::Shared {
public:
    // Closes every connection, deactivates every adapter and joins every
    // thread it started. Calls in progress fail with
    // CommunicatorDestroyedException. A second call does nothing. Blocks
    // until the dispatches in progress have finished, so a servant must
    // not call it (a servant calls shutdown(), and main() destroys).
    virtual void destroy() = 0;
    // Deactivates every adapter; waitForShutdown blocks until that is done.
    virtual void shutdown() = 0;
    virtual void waitForShutdown() = 0;
    virtual bool isShutdown() const = 0;

    // Proxy text to proxy ("" gives null) and back; ProxyParseException or
    // EndpointParseException for malformed text.
    virtual ObjectPrx stringToProxy(const std::string& text) const = 0;
    virtual std::string proxyToString(const ObjectPrx& prx) const = 0;

    // An adapter configured by the property <name>.Endpoints (none: it
    // serves collocated calls only). Raises ObjectAdapterIdInUseException
    // when the name is taken.
    virtual ObjectAdapterPtr createObjectAdapter(const std::string& name) = 0;
    virtual ObjectAdapterPtr createObjectAdapterWithEndpoints(const std::string& name,
                                                              const std::string& endpoints) = 0;

    virtual PropertiesPtr getProperties() const = 0;
    virtual LoggerPtr getLogger() const = 0;

    // Sends the batched requests of every connection. A connection that
    // fails meanwhile loses its batch and is closed; the call does not fail.
    virtual void flushBatchRequests() = 0;

    // The runtime instance that marshalling streams need to make and write
    // proxies (MarshalStream's constructor); opaque outside the middleware.
    virtual RuntimeInstance* instance() const = 0;
};
using CommunicatorPtr = ZulUtil::Handle<Communicator>;

struct ZUL_API InitOptions {
    PropertiesPtr properties;  // null: made from the arguments
    LoggerPtr logger;          // null: the default logger, or Zul.LogFile
};

// Makes a communicator. The platform's own options among the arguments,
// "--Zul.Key=Value" and "--Durolith.Key=Value", override the configuration
// file (named by "--Zul.Config=FILE", else by the environment variable
// ZUL_CONFIG) and are taken out of them; every other argument stays, in
// order, for the program. A program whose whole command line is properties
// (as the host's is) makes them with createProperties(argc, argv) and hands
// them over in InitOptions.
ZUL_API CommunicatorPtr initialize(int& argc, char* argv[], const InitOptions& data = InitOptions());
ZUL_API CommunicatorPtr initialize(StringSeq& args, const InitOptions& data = InitOptions());
ZUL_API CommunicatorPtr initialize(const InitOptions& data = InitOptions());

// The table of interface checksums registered by the loaded interface
// libraries: type id to checksum.
ZUL_API ChecksumDict interfaceChecksums();

}  // namespace Zul
