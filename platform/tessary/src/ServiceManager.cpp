/*
 * Loads, starts, stops and unloads the host's configured services. startAll works out the order
 * from the properties and calls load for each name, which appends an entry and fills it step by
 * step with the library, the service object and the started flag. stopAll and shutdown walk the
 * entries backwards, so a service stops before those started ahead of it. Failures while loading
 * or starting surface as ServiceError with the service's name, while failures during stopping are
 * reported and turned into a false result.
 */
#include "ServiceManager.h"

#include <ZulUtil/Exception.h>
#include <ZulUtil/StringUtil.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "ServiceDescription.h"

namespace Tessary {

namespace {

const std::string kServicePrefix = "Tessary.Service.";
const std::string kLoadOrderKey = "Tessary.LoadOrder";

using ZulUtil::trim;

void report(const std::string& line) { std::cerr << "tessary: " << line << std::endl; }

}  // namespace

ServiceError::ServiceError(const std::string& service, const std::string& cause)
    : std::runtime_error("service \"" + service + "\": " + cause) {}

// Rethrows the exception being handled to sort it by type, so it may be called only from inside a
// catch block; elsewhere the bare throw would terminate the process.
std::string describeCurrentException() {
    try {
        throw;
    } catch (const ZulUtil::Exception& ex) {
        return ex.message();  // one line, without the source location
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

ServiceManager::ServiceManager(Zul::CommunicatorPtr communicator, std::vector<std::string> searchDirs)
    : communicator_(std::move(communicator)), searchDirs_(std::move(searchDirs)) {}

// Covers an owner that did not call shutdown itself; after an explicit call this one returns at
// once.
ServiceManager::~ServiceManager() { shutdown(); }

// Names listed in the load order come first, as listed, and the other configured ones follow in
// the sorted order of the set. With services a, b and c and the value "c, a" the result is c, a,
// b.
std::vector<std::string> ServiceManager::loadOrder(const Zul::PropertyDict& properties) {
    std::set<std::string> configured;
    for (const auto& [key, value] : properties) {
        // The strict size test passes over a key that is the bare prefix with no service name
        // after it.
        if (key.size() > kServicePrefix.size() && key.compare(0, kServicePrefix.size(), kServicePrefix) == 0) {
            configured.insert(key.substr(kServicePrefix.size()));
        }
    }
    if (configured.empty()) {
        throw std::runtime_error(
            "no service is configured; set Tessary.Service.<Name> = LIBRARY[:ENTRY] "
            "[ARGS...], for instance with --Zul.Config=config/corvane.conf");
    }

    std::vector<std::string> order;
    const auto loadOrderValue = properties.find(kLoadOrderKey);
    if (loadOrderValue != properties.end()) {
        std::string rest = loadOrderValue->second;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string name = trim(rest.substr(0, comma));
            // Without a comma the piece above was the whole rest, and emptying it ends the loop.
            // Empty pieces, as in "a,,b" or after a trailing comma, are skipped.
            rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
            if (name.empty()) {
                continue;
            }
            // Refusing unknown names here also guarantees that startAll finds a property for every
            // name in the result.
            if (!configured.count(name)) {
                throw ServiceError(name,
                                   kLoadOrderKey + " names it, but there is no property " + kServicePrefix + name);
            }
            if (std::find(order.begin(), order.end(), name) != order.end()) {
                throw ServiceError(name, kLoadOrderKey + " names it twice");
            }
            order.push_back(name);
        }
    }
    for (const std::string& name : configured) {
        if (std::find(order.begin(), order.end(), name) == order.end()) {
            order.push_back(name);
        }
    }
    return order;
}

void ServiceManager::startAll() {
    const Zul::PropertyDict properties = communicator_->getProperties()->propertiesWithPrefix("Tessary.");
    try {
        for (const std::string& name : loadOrder(properties)) {
            load(name, properties.at(kServicePrefix + name));
        }
    } catch (...) {
        // Stops the services that did start, in reverse order. Their objects and libraries stay in
        // entries_ until shutdown.
        stopAll();
        throw;
    }
}

void ServiceManager::load(const std::string& name, const std::string& value) {
    ServiceDescription description;
    try {
        description = ServiceDescription::parse(value);
    } catch (const DescriptionError& ex) {
        throw ServiceError(name, "the property " + kServicePrefix + name + " is malformed: " + ex.what());
    }

    // The entry is added before anything is loaded, so whatever it holds when a later step fails
    // stays owned until shutdown. While started is false, stopAll skips it.
    entries_.push_back(Entry{name, nullptr, nullptr, false});
    Entry& entry = entries_.back();
    ServiceFactory factory = nullptr;
    try {
        entry.library = std::make_unique<ServiceLibrary>(description.library, searchDirs_);
        factory = entry.library->resolve(description.entry);
    } catch (const LoadError& ex) {
        throw ServiceError(name, ex.what());
    }

    try {
        entry.service = factory(communicator_);
    } catch (...) {
        // The cause is turned into text while the library is still loaded, because an exception
        // whose type lives in the library must not outlast its code.
        throw ServiceError(name, "entry point \"" + description.entry + "\" failed: " + describeCurrentException());
    }
    if (!entry.service) {
        throw ServiceError(
            name, "entry point \"" + description.entry + "\" of " + entry.library->path() + " returned no service");
    }

    try {
        entry.service->start(name, communicator_, description.args);
    } catch (...) {
        throw ServiceError(name, "start failed: " + describeCurrentException());
    }
    // Set only after start has returned, so a service whose start threw gets no stop() call.
    entry.started = true;
}

bool ServiceManager::stopAll() {
    bool ok = true;
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (!entry->started) {
            continue;
        }
        // Cleared before the call, so a service whose stop throws is not stopped a second time
        // when shutdown runs after a failed startAll.
        entry->started = false;
        try {
            entry->service->stop();
        } catch (...) {
            // The failure is reported instead of passed on, so that the remaining services still
            // get their stop().
            report(ServiceError(entry->name, "stop failed: " + describeCurrentException()).what());
            ok = false;
        }
    }
    return ok;
}

bool ServiceManager::shutdown() {
    // A repeated call returns true even if the first one returned false, so only the first result
    // tells of failures.
    if (shutDown_) {
        return true;
    }
    shutDown_ = true;
    bool ok = stopAll();
    // Services first, then the communicator (its adapters may hold the
    // services' servants), then the code of both.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        entry->service = nullptr;
    }
    if (communicator_) {
        try {
            communicator_->destroy();
        } catch (...) {
            report("destroying the communicator failed: " + describeCurrentException());
            ok = false;
        }
        communicator_ = nullptr;
    }
    // Popping from the back closes the libraries in reverse order of loading.
    while (!entries_.empty()) {
        entries_.pop_back();
    }
    return ok;
}

}  // namespace Tessary
