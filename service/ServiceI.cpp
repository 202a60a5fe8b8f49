#include "ServiceI.h"

#include "TraceLevels.h"

#include <Zul/Identity.h>

namespace Corvane {

ServiceI::ServiceI() = default;

// After stop, the adapters are waited for until their deactivation is done,
// so that they let go of their servants: the topic manager, which holds
// them, then ends with this object, and with it the flush thread, before
// the host can unload the library. Then the members go in reverse order:
// the publish adapter, the topic adapter, the manager.
ServiceI::~ServiceI() {
    for (const Zul::ObjectAdapterPtr* adapter : {&publishAdapter_, &topicAdapter_}) {
        try {
            if (*adapter && (*adapter)->isDeactivated()) (*adapter)->waitForDeactivate();
        } catch (...) {
            // A destructor reports nothing; the adapter is released anyway.
        }
    }
}

void ServiceI::start(const std::string& name, const Zul::CommunicatorPtr& communicator,
                     const Zul::StringSeq&) {
    TraceLevelsPtr traceLevels =
        new TraceLevels(name, communicator->getProperties(), communicator->getLogger());

    topicAdapter_ = communicator->createObjectAdapter(name + ".TopicManager");
    publishAdapter_ = communicator->createObjectAdapter(name + ".Publish");

    manager_ = new TopicManagerI(communicator, topicAdapter_, publishAdapter_, traceLevels, name,
                                 "topics");

    topicAdapter_->add(manager_, Zul::stringToIdentity(name + "/TopicManager"));
    metrics_ = new MetricsI(communicator, manager_);
    topicAdapter_->add(metrics_, Zul::stringToIdentity(name + "/Metrics"));

    const std::string listenProperty = name + ".Metrics.Listen";
    const std::string listen = communicator->getProperties()->getProperty(listenProperty);
    if (!listen.empty()) {
        http_ = std::make_unique<MetricsHttpServer>(metrics_, traceLevels);
        http_->start(HttpListenAddress::parse(listen, listenProperty));
    }

    topicAdapter_->activate();
    publishAdapter_->activate();
    if (http_) http_->setReady(true);
}

void ServiceI::stop() {
    if (http_) http_->setReady(false);
    topicAdapter_->deactivate();
    publishAdapter_->deactivate();
    manager_->shutdown();
    if (http_) http_->stop();
}

}  // namespace Corvane

extern "C" Tessary::Service* create(Zul::CommunicatorPtr) { return new Corvane::ServiceI; }
