/*
 * Declares the communicator as a set of overrides around one Instance handle, fixed for the
 * object's life. Only the shutdown state is kept here, guarded by its own mutex; adapters,
 * properties and the logger are reached through the Instance.
 */
#pragma once

#include <Zul/Communicator.h>

#include <condition_variable>
#include <mutex>

#include "runtime/Instance.h"

namespace ZulInternal {

// The communicator that initialize() makes: a thin front over its Instance.
// Every method may be called from any thread.
class CommunicatorI : public Zul::Communicator {
public:
    explicit CommunicatorI(const InstancePtr& instance);
    ~CommunicatorI() override;

    void destroy() override;
    void shutdown() override;
    void waitForShutdown() override;
    bool isShutdown() const override;
    Zul::ObjectPrx stringToProxy(const std::string& text) const override;
    std::string proxyToString(const Zul::ObjectPrx& prx) const override;
    Zul::ObjectAdapterPtr createObjectAdapter(const std::string& name) override;
    Zul::ObjectAdapterPtr createObjectAdapterWithEndpoints(const std::string& name,
                                                           const std::string& endpoints) override;
    Zul::PropertiesPtr getProperties() const override;
    Zul::LoggerPtr getLogger() const override;
    void flushBatchRequests() override;
    Instance* instance() const override { return instance_.get(); }

private:
    const InstancePtr instance_;
    mutable std::mutex mutex_;
    // Signalled after shutdown_ turns true, which is the condition waitForShutdown checks.
    std::condition_variable cond_;
    bool shutdown_ = false;
    // Adapters that shutdown found, held so that waitForShutdown can wait for them; emptied by
    // destroy. Guarded by mutex_.
    std::vector<ObjectAdapterIPtr> shutdownAdapters_;
};

}  // namespace ZulInternal
