#pragma once

#include <Zul/Communicator.h>
#include <Zul/Config.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <string>

namespace Tessary {

// A service that the host loads from a shared library. The library exports
// an entry point with C linkage, by default named "create":
//
//     extern "C" Tessary::Service* create(Zul::CommunicatorPtr communicator);
//
// The host calls it, holds the result in a ServicePtr, calls start() with
// the service's name, the host's communicator and the service's arguments,
// and later, on shutdown and in reverse order of starting, stop(). start
// and stop run on the host's main thread.
class Service : public ZulUtil::Shared {
public:
    // Failures are exceptions; the host reports them and stops.
    virtual void start(const std::string& name, const Zul::CommunicatorPtr& communicator,
                       const Zul::StringSeq& args) = 0;
    virtual void stop() = 0;
};
using ServicePtr = ZulUtil::Handle<Service>;

// The signature of a service library's entry point.
using ServiceFactory = Service* (*)(Zul::CommunicatorPtr);

}  // namespace Tessary
