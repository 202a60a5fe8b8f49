#pragma once

#include <Tessary/Service.h>
#include <Zul/Communicator.h>
#include <Zul/ObjectAdapter.h>

#include <memory>

#include "Export.h"
#include "MetricsHttpServer.h"
#include "MetricsI.h"
#include "TopicManagerI.h"

namespace Corvane {

// The event service as the host sees it. start makes the trace levels, the
// adapters <name>.TopicManager and <name>.Publish, and the topic manager
// (which opens the store in environment <name>, database "topics", and
// restores the stored topics), registers the manager as <name>/TopicManager
// and the metrics object as <name>/Metrics, activates both adapters and,
// when <name>.Metrics.Listen is set, starts the HTTP endpoint of /metrics
// and /healthz (ready from the end of start to the beginning of stop); stop deactivates them and reaps destroyed
// topics. Owned by the host; start and stop run on the host's thread.
class ServiceI : public Tessary::Service {
public:
    ServiceI();
    // After a stop, blocks until both adapters have finished deactivating.
    ~ServiceI() override;

    // Raises whatever a step raises; what earlier steps made stays held.
    void start(const std::string& name, const Zul::CommunicatorPtr& communicator, const Zul::StringSeq& args) override;
    // Raises ZulUtil::NullHandleException after a start that did not get
    // as far as the topic manager (the adapters made are deactivated first).
    void stop() override;

private:
    TopicManagerIPtr manager_;
    MetricsIPtr metrics_;
    // Off unless <name>.Metrics.Listen is set. Declared last, so that it
    // stops first.
    std::unique_ptr<MetricsHttpServer> http_;
    Zul::ObjectAdapterPtr topicAdapter_;
    Zul::ObjectAdapterPtr publishAdapter_;
};

}  // namespace Corvane

// The entry point that the host resolves by this plain name. The
// communicator is not used; start receives the one to use.
extern "C" CORVANE_EXPORT Tessary::Service* create(Zul::CommunicatorPtr communicator);
