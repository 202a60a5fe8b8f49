/*
 * Builds a communicator from the given properties, opens one adapter for subscriber objects, and
 * turns proxy text into checked topic managers. The properties must be in place before the
 * communicator is initialized, and the adapter is created from that communicator, whose
 * destruction ends both. The free functions work on whatever proxy the caller holds.
 */
#include "e2e/ServiceClient.h"

#include <stdexcept>

namespace CorvaneE2E {

ServiceClient::ServiceClient(const std::map<std::string, std::string>& properties, const std::string& endpoints) {
    Zul::InitOptions init;
    init.properties = Zul::createProperties();
    for (const auto& [key, value] : properties) init.properties->setProperty(key, value);
    communicator_ = Zul::initialize(init);
    adapter_ = communicator_->createObjectAdapterWithEndpoints("E2ESubscribers", endpoints);
    adapter_->activate();
}

ServiceClient::~ServiceClient() {
    try {
        communicator_->destroy();
    } catch (...) {
        // Nothing to do about a failing shutdown in a destructor.
    }
}

Corvane::TopicManagerPrx ServiceClient::manager(const TessaryProcess& host) const {
    return manager(host.managerProxyText());
}

Corvane::TopicManagerPrx ServiceClient::manager(const std::string& proxyText) const {
    // The cast asks the remote object for its type, so an unreachable or refusing service throws
    // here, while an object of another type gives null.
    auto manager = Corvane::TopicManagerPrx::checkedCast(communicator_->stringToProxy(proxyText));
    if (!manager) throw std::runtime_error(proxyText + " is not a topic manager");
    return manager;
}

Zul::ObjectPrx ServiceClient::addSubscriber(const Zul::ObjectPtr& servant, const std::string& name) {
    return adapter_->add(servant, Zul::Identity{name, ""});
}

std::pair<CountingSubscriberPtr, Zul::ObjectPrx> ServiceClient::addCountingSubscriber(const std::string& name) {
    CountingSubscriberPtr subscriber = new CountingSubscriber;
    return {subscriber, addSubscriber(subscriber, name)};
}

void publish(const Zul::ObjectPrx& publisher, const std::string& op, const Zul::ByteSeq& data, const Zul::Context& ctx,
             Zul::OperationMode mode) {
    Zul::ByteSeq out;
    if (!publisher->zul_invoke(op, mode, data, out, ctx)) {
        throw std::runtime_error("publishing " + op + " was answered with a user exception");
    }
}

// A oneway or batch proxy has no reply to wait for, so the ping uses a twoway form of it.
void drain(const Zul::ObjectPrx& publisher) { publisher->zul_twoway()->zul_ping(); }

Corvane::QoS onewayQoS() { return {{"reliability", "oneway"}}; }
Corvane::QoS batchQoS() { return {{"reliability", "batch"}}; }

}  // namespace CorvaneE2E
