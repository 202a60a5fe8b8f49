#pragma once

#include <Corvane/Corvane.h>
#include <Zul/Zul.h>

#include <map>
#include <string>

#include "e2e/CountingSubscriber.h"
#include "support/TessaryProcess.h"

namespace CorvaneE2E {

using CorvaneTestSupport::TessaryProcess;

// The test's side of the service: a communicator of its own, the topic
// managers of running hosts, and one object adapter on loopback (TCP and
// UDP, system-chosen ports) for subscriber objects. Destroys the
// communicator when it goes. Used from the test thread; the subscribers it
// serves are called on the communicator's threads.
class ServiceClient {
public:
    // `properties` are set on the communicator, for instance a timeout;
    // the subscriber adapter listens on `endpoints`.
    explicit ServiceClient(const std::map<std::string, std::string>& properties = {},
                           const std::string& endpoints = "tcp://127.0.0.1:0, udp://127.0.0.1:0");
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    const Zul::CommunicatorPtr& communicator() const noexcept { return communicator_; }

    // The topic manager of a running host, checked to be one.
    Corvane::TopicManagerPrx manager(const TessaryProcess& host) const;
    // The topic manager at `proxyText`, checked to be one.
    Corvane::TopicManagerPrx manager(const std::string& proxyText) const;

    // Serves `servant` under the identity `name` on the subscriber adapter
    // and returns its twoway proxy (whose endpoints include UDP).
    Zul::ObjectPrx addSubscriber(const Zul::ObjectPtr& servant, const std::string& name);

    // A new counting subscriber, served under `name`, and its proxy.
    std::pair<CountingSubscriberPtr, Zul::ObjectPrx> addCountingSubscriber(const std::string& name);

private:
    Zul::CommunicatorPtr communicator_;
    Zul::ObjectAdapterPtr adapter_;
};

// Publishes one event through `publisher` (in the form the proxy has).
void publish(const Zul::ObjectPrx& publisher, const std::string& op, const Zul::ByteSeq& data,
             const Zul::Context& ctx = {}, Zul::OperationMode mode = Zul::OperationMode::Normal);

// Blocks until the server behind `publisher` has taken in every request
// sent before on the same connection: a twoway ping, which the publisher
// object answers itself.
void drain(const Zul::ObjectPrx& publisher);

// QoS of the delivery kinds.
Corvane::QoS onewayQoS();
Corvane::QoS batchQoS();

}  // namespace CorvaneE2E
