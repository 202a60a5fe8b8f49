#pragma once

#include <Tessary/Service.h>
#include <Zul/Communicator.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServiceLibrary.h"

namespace Tessary {

// A service that could not be configured, loaded or started; the message
// names the service and the cause.
class ServiceError : public std::runtime_error {
public:
    ServiceError(const std::string& service, const std::string& cause);
};

// The host's services and the communicator they share. Reads the services
// from the communicator's properties:
//
//     Tessary.Service.<Name> = LIBRARY[:ENTRY] [ARGS...]   (see ServiceDescription)
//     Tessary.LoadOrder      = Name1, Name2, ...           (these first, the rest by name)
//
// Owns the communicator from construction on: it destroys it after the
// services are stopped and released, and closes the libraries only after
// that, since the communicator's adapters may still hold servants whose code
// lives in them. Used only on the host's main thread.
class ServiceManager {
public:
    // `searchDirs`: where bare library names are looked for first.
    ServiceManager(Zul::CommunicatorPtr communicator, std::vector<std::string> searchDirs);
    // Does what shutdown() has not done yet.
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // The names of the configured services in the order they start. Raises
    // ServiceError when there is none, or when Tessary.LoadOrder names a
    // service that is not configured or names one twice.
    static std::vector<std::string> loadOrder(const Zul::PropertyDict& properties);

    // Loads, creates and starts every configured service in load order;
    // blocks until the last start returns. When one fails, stops the
    // services already started (in reverse order) and raises ServiceError.
    void startAll();

    // Stops the started services in reverse order of starting. Every one is
    // stopped even when another fails; each failure is reported as one line
    // on standard error. Returns false if any stop failed.
    bool stopAll();

    // Stops what is still started, releases the services (last started
    // first), destroys the communicator and closes the libraries. Returns
    // false if a stop or the destruction failed (reported on standard error).
    bool shutdown();

private:
    struct Entry {
        std::string name;
        std::unique_ptr<ServiceLibrary> library;
        ServicePtr service;
        bool started = false;
    };

    void load(const std::string& name, const std::string& value);

    Zul::CommunicatorPtr communicator_;
    std::vector<std::string> searchDirs_;
    // In load order; released back to front.
    std::vector<Entry> entries_;
    bool shutDown_ = false;
};

// The text of the exception being handled, as a user should read it.
// REQUIRES: called inside a catch block.
std::string describeCurrentException();

}  // namespace Tessary
