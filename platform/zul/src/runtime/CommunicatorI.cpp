/*
 * Makes communicators and carries out their calls on an Instance. The initialize overloads settle
 * properties first, then the logger, and then start an Instance and wrap it in a CommunicatorI.
 * Shutdown state is a flag and a list of adapters under one mutex: shutdown and destroy set the
 * flag, and waitForShutdown sleeps until it is set, then waits for the listed adapters with the
 * mutex released.
 */
#include "runtime/CommunicatorI.h"

#include <Zul/LocalException.h>
#include <Zul/Proxy.h>

#include "PlatformOptions.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/Reference.h"

namespace ZulInternal {

CommunicatorI::CommunicatorI(const InstancePtr& instance) : instance_(instance) { instance_->setCommunicator(this); }

CommunicatorI::~CommunicatorI() {
    instance_->setCommunicator(nullptr);
    destroy();
}

void CommunicatorI::destroy() {
    // Runs before the flag is set, so waiters that sleep through a destroy without a prior
    // shutdown wake only once the Instance call has returned.
    instance_->destroy();
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        // Drops the adapter handles; a waiter that has already copied the list keeps its own.
        shutdownAdapters_.clear();
    }
    cond_.notify_all();
}

void CommunicatorI::shutdown() {
    std::vector<ObjectAdapterIPtr> adapters = instance_->adapters();
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        // Recorded together with the flag, so a waiter that sees the flag set by this call also
        // finds the adapters it must wait for.
        shutdownAdapters_.insert(shutdownAdapters_.end(), adapters.begin(), adapters.end());
    }
    for (const auto& a : adapters) a->deactivate();
    cond_.notify_all();
}

void CommunicatorI::waitForShutdown() {
    std::vector<ObjectAdapterIPtr> adapters;
    {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [this] { return shutdown_; });
        // Copied so that the adapters can be waited for without the mutex, which isShutdown,
        // shutdown and destroy also need.
        adapters = shutdownAdapters_;
    }
    for (const auto& a : adapters) a->waitForDeactivate();
}

bool CommunicatorI::isShutdown() const {
    std::lock_guard lock(mutex_);
    return shutdown_;
}

Zul::ObjectPrx CommunicatorI::stringToProxy(const std::string& text) const {
    instance_->checkNotDestroyed();
    ReferencePtr ref = parseReference(instance_, text);
    // Text that parses to a null reference gives a null proxy, not an exception.
    return ref ? Zul::ObjectPrx(new Zul::ObjectProxy(ref)) : Zul::ObjectPrx();
}

std::string CommunicatorI::proxyToString(const Zul::ObjectPrx& prx) const {
    return prx ? prx->zul_toString() : std::string();
}

Zul::ObjectAdapterPtr CommunicatorI::createObjectAdapter(const std::string& name) {
    // For the name "Chat" the endpoints come from the property "Chat.Endpoints".
    return createObjectAdapterWithEndpoints(name, instance_->properties()->getProperty(name + ".Endpoints"));
}

Zul::ObjectAdapterPtr CommunicatorI::createObjectAdapterWithEndpoints(const std::string& name,
                                                                      const std::string& endpoints) {
    instance_->checkNotDestroyed();
    // Parsed before an adapter exists, so an exception here leaves nothing to undo.
    const EndpointSeq parsed = parseEndpoints(endpoints);
    for (const auto& a : instance_->adapters()) {
        if (a->getName() == name) throw Zul::ObjectAdapterIdInUseException(__FILE__, __LINE__, name);
    }
    ObjectAdapterIPtr adapter = new ObjectAdapterI(instance_, name);
    adapter->bind(parsed);
    try {
        instance_->addAdapter(adapter);
    } catch (...) {
        // The adapter is already bound but failed to register, so it is deactivated here before
        // the exception goes on to the caller.
        adapter->deactivate();
        throw;
    }
    return adapter;
}

Zul::PropertiesPtr CommunicatorI::getProperties() const { return instance_->properties(); }
Zul::LoggerPtr CommunicatorI::getLogger() const { return instance_->logger(); }
void CommunicatorI::flushBatchRequests() { instance_->flushBatchRequests(); }

}  // namespace ZulInternal

namespace Zul {

CommunicatorPtr initialize(StringSeq& args, const InitOptions& data) {
    PropertiesPtr properties = data.properties;
    if (properties) {
        ZulInternal::takePlatformOptions(*properties, args);
    } else {
        properties = ZulInternal::createPlatformProperties(args);
    }
    LoggerPtr logger = data.logger;
    const std::string prefix = properties->getProperty("Zul.ProgramName");
    if (!logger) {
        const std::string file = properties->getProperty("Zul.LogFile");
        const LogFormat format = parseLogFormat(properties->getProperty("Zul.LogFormat"));
        // A logger given in the options wins; the log file and format properties are read only
        // without one.
        logger = file.empty() ? createStderrLogger(prefix, format) : createFileLogger(file, prefix, format);
    }
    properties->setLogger(logger);
    ZulInternal::InstancePtr instance = new ZulInternal::Instance(properties, logger);
    instance->start();
    return new ZulInternal::CommunicatorI(instance);
}

CommunicatorPtr initialize(int& argc, char* argv[], const InitOptions& data) {
    StringSeq args;
    for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
    CommunicatorPtr communicator = initialize(args, data);
    // Take the consumed options out of argv, keeping its own strings.
    int out = 0;
    std::size_t next = 0;
    for (int k = 0; k < argc && next < args.size(); ++k) {
        // Matches the remaining arguments in order: from {prog, opt, file} with opt consumed, args
        // is {prog, file}, so argv becomes {prog, file, null} and argc 2.
        if (args[next] == argv[k]) {
            argv[out++] = argv[k];
            ++next;
        }
    }
    for (int k = out; k < argc; ++k) argv[k] = nullptr;
    argc = out;
    return communicator;
}

CommunicatorPtr initialize(const InitOptions& data) {
    StringSeq args;
    return initialize(args, data);
}

}  // namespace Zul
