#include "ServiceI.h"

#include <Zul/Identity.h>
#include <Zul/Logger.h>
#include <Zul/Properties.h>
#include <ZulUtil/StringUtil.h>

#include <sstream>

#include "RetentionI.h"
#include "TraceLevels.h"

namespace Corvane {

namespace {

// One warning when an adapter listens beyond loopback without TLS or while
// no access rules are set: then anyone who reaches it may eavesdrop on, or
// administer, the service.
void warnIfExposed(const Zul::CommunicatorPtr& communicator, const std::string& name, bool haveRules,
                   const std::vector<Zul::ObjectAdapterPtr>& adapters) {
    std::vector<std::string> plain, exposed;
    for (const auto& adapter : adapters) {
        std::istringstream in(adapter->getEndpoints());
        std::string ep;
        while (std::getline(in, ep, ',')) {
            ep = ZulUtil::trim(ep);
            if (ep.empty() || AccessControl::isLoopbackEndpoint(ep)) continue;
            exposed.push_back(ep);
            if (ep.rfind("ssl://", 0) != 0) plain.push_back(ep);
        }
    }
    if (exposed.empty() || (plain.empty() && haveRules)) return;
    Zul::Warning out(communicator->getLogger());
    out << name << " listens beyond loopback (";
    const auto& list = plain.empty() ? exposed : plain;
    for (std::size_t k = 0; k < list.size(); ++k) out << (k ? ", " : "") << list[k];
    out << ")";
    if (!plain.empty()) out << " without TLS";
    if (!plain.empty() && !haveRules) out << " and";
    if (!haveRules) out << " without access rules (" << name << ".Access.File)";
    out << ": whoever reaches it "
        << (haveRules ? "can read and alter what crosses the network" : "may create, destroy, publish and subscribe")
        << "; see docs/security.md";
}

}  // namespace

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

void ServiceI::start(const std::string& name, const Zul::CommunicatorPtr& communicator, const Zul::StringSeq&) {
    TraceLevelsPtr traceLevels = new TraceLevels(name, communicator->getProperties(), communicator->getLogger());

    const std::string rulesProperty = name + ".Access.File";
    const std::string rules = communicator->getProperties()->getProperty(rulesProperty);
    AccessControlPtr access =
        rules.empty() ? nullptr : AccessControl::load(rules, communicator->getLogger(), rulesProperty);

    // The topic manager, topics and admin objects write the store and call
    // other instances: their requests go to the dispatch pool unless the
    // configuration says otherwise.
    const Zul::PropertiesPtr properties = communicator->getProperties();
    if (properties->getProperty(name + ".TopicManager.Dispatch").empty()) {
        properties->setProperty(name + ".TopicManager.Dispatch", "pool");
    }
    topicAdapter_ = communicator->createObjectAdapter(name + ".TopicManager");
    // The publisher and link objects never block (deliveries never wait
    // for a peer): their requests are dispatched on the I/O thread that
    // read them unless the configuration says otherwise.
    if (properties->getProperty(name + ".Publish.Dispatch").empty()) {
        properties->setProperty(name + ".Publish.Dispatch", "io");
    }
    publishAdapter_ = communicator->createObjectAdapter(name + ".Publish");
    warnIfExposed(communicator, name, access != nullptr, {topicAdapter_, publishAdapter_});

    manager_ = new TopicManagerI(communicator, topicAdapter_, publishAdapter_, traceLevels, name, "topics", access);

    topicAdapter_->add(manager_, Zul::stringToIdentity(name + "/TopicManager"));
    metrics_ = new MetricsI(communicator, manager_, access);
    topicAdapter_->add(metrics_, Zul::stringToIdentity(name + "/Metrics"));
    topicAdapter_->add(new RetentionI(manager_, access), Zul::stringToIdentity(name + "/Retention"));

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
