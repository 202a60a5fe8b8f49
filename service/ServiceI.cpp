#include "ServiceI.h"

#include "TraceLevels.h"

#include <Zul/Identity.h>

namespace Corvane {

ServiceI::ServiceI() = default;

// Members go in reverse order: the publish adapter, the topic adapter,
// then the manager.
ServiceI::~ServiceI() = default;

void ServiceI::start(const std::string& name, const Zul::CommunicatorPtr& communicator,
                     const Zul::StringSeq&) {
    TraceLevelsPtr traceLevels =
        new TraceLevels(name, communicator->getProperties(), communicator->getLogger());

    topicAdapter_ = communicator->createObjectAdapter(name + ".TopicManager");
    publishAdapter_ = communicator->createObjectAdapter(name + ".Publish");

    manager_ = new TopicManagerI(communicator, topicAdapter_, publishAdapter_, traceLevels, name,
                                 "topics");

    topicAdapter_->add(manager_, Zul::stringToIdentity(name + "/TopicManager"));

    topicAdapter_->activate();
    publishAdapter_->activate();
}

void ServiceI::stop() {
    topicAdapter_->deactivate();
    publishAdapter_->deactivate();
    manager_->shutdown();
}

}  // namespace Corvane

extern "C" Tessary::Service* create(Zul::CommunicatorPtr) { return new Corvane::ServiceI; }
