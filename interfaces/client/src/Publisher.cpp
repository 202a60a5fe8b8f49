#include <Corvane/Publisher.h>
#include <Corvane/TopicLookup.h>
#include <Zul/Communicator.h>
#include <Zul/LocalException.h>
#include <Zul/Properties.h>
#include <ZulUtil/Exception.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Corvane {

const char* toString(Delivery delivery) {
    switch (delivery) {
        case Delivery::Oneway:
            return "oneway";
        case Delivery::Batched:
            return "batched";
        case Delivery::Datagram:
            return "datagram";
        case Delivery::BatchedDatagram:
            return "batched-datagram";
    }
    return "oneway";
}

Delivery parseDelivery(const std::string& text) {
    for (Delivery d : {Delivery::Oneway, Delivery::Batched, Delivery::Datagram, Delivery::BatchedDatagram}) {
        if (text == toString(d)) return d;
    }
    throw ZulUtil::IllegalArgumentException(
        __FILE__, __LINE__, "unknown delivery form `" + text + "': use oneway, batched, datagram or batched-datagram");
}

namespace {

bool isBatched(Delivery d) { return d == Delivery::Batched || d == Delivery::BatchedDatagram; }
bool overUdp(Delivery d) { return d == Delivery::Datagram || d == Delivery::BatchedDatagram; }

Zul::ObjectPrx inForm(const Zul::ObjectPrx& publisher, Delivery delivery) {
    switch (delivery) {
        case Delivery::Oneway:
            return publisher->zul_oneway();
        case Delivery::Batched:
            return publisher->zul_batchOneway();
        case Delivery::Datagram:
            return publisher->zul_datagram();
        case Delivery::BatchedDatagram:
            return publisher->zul_batchDatagram();
    }
    return publisher->zul_oneway();
}

}  // namespace

// The publisher proxy and, for the batched forms, the flush thread, which
// waits on wake_ between flushes and ends at close().
class TopicPublisher::Impl {
public:
    Impl(const TopicManagerPrx& manager, const std::string& topicName, Delivery delivery, bool createTopic)
        : delivery_(delivery), topicName_(topicName) {
        if (!manager)
            throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__,
                                                    "a publisher needs a topic manager proxy, not null");
        const Zul::PropertiesPtr properties = manager->zul_getCommunicator()->getProperties();
        const int timeout = properties->getIntProperty("Corvane.Publisher.Timeout", 5000);
        const int interval = properties->getIntProperty("Corvane.Publisher.FlushInterval", 100);
        const auto bounded =
            TopicManagerPrx::uncheckedCast(manager->zul_twoway()->zul_timeout(timeout > 0 ? timeout : -1));
        topic_ = createTopic ? retrieveOrCreateTopic(bounded, topicName) : bounded->retrieveTopic(topicName);
        topic_ = TopicPrx::uncheckedCast(topic_->zul_timeout(bounded->zul_getTimeout()));
        const Zul::ObjectPrx object = topic_->getPublisher();
        if (overUdp(delivery) && object->zul_toString().find("udp://") == std::string::npos) {
            throw ZulUtil::IllegalArgumentException(
                __FILE__, __LINE__,
                "the topic `" + topicName + "' has no UDP endpoint for " + toString(delivery) +
                    " delivery: give the service's Publish adapter a udp:// endpoint, or publish oneway");
        }
        // The topic's link object, beside the publisher object on the same
        // endpoints, answers a ping without making it an event.
        confirm_ = object->zul_identity(Zul::Identity{"link", topicName})
                       ->zul_twoway()
                       ->zul_timeout(bounded->zul_getTimeout());
        publisher_ = inForm(object, delivery);
        if (isBatched(delivery) && interval > 0) {
            flusher_ = std::thread([this, interval] { run(std::chrono::milliseconds(interval)); });
        }
    }

    ~Impl() {
        try {
            close();
        } catch (...) {
            // a destructor reports nothing; close() raises to those who call it
        }
    }

    void flush() {
        if (isBatched(delivery_)) publisher_->zul_flushBatchRequests();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        if (flusher_.joinable()) flusher_.join();
        flush();
        // A twoway call over the same connection is answered once the
        // service has read everything sent on it before. (A ping of the
        // publisher object itself would be published as an event.)
        if (!overUdp(delivery_)) confirm_->zul_ping();
    }

    const Delivery delivery_;
    const std::string topicName_;
    TopicPrx topic_;
    Zul::ObjectPrx publisher_;

private:
    // The flush thread: sends the queued batch once per interval. The
    // communicator's flush never waits for a slow peer; a batch that does
    // not fit in the connection's buffer waits for the next pass.
    void run(std::chrono::milliseconds interval) {
        const Zul::CommunicatorPtr communicator = publisher_->zul_getCommunicator();
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, interval, [this] { return closing_; })) {
            lock.unlock();
            try {
                communicator->flushBatchRequests();
            } catch (const Zul::CommunicatorDestroyedException&) {
                return;
            }
            lock.lock();
        }
    }

    Zul::ObjectPrx confirm_;  // the link object: twoway, with the timeout
    std::mutex mutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    std::thread flusher_;
};

TopicPublisher::TopicPublisher(const TopicManagerPrx& manager, const std::string& topic, Delivery delivery,
                               bool createTopic)
    : impl_(std::make_unique<Impl>(manager, topic, delivery, createTopic)) {}

TopicPublisher::~TopicPublisher() = default;

void TopicPublisher::flush() { impl_->flush(); }

void TopicPublisher::close() { impl_->close(); }

TopicPrx TopicPublisher::topic() const { return impl_->topic_; }

Delivery TopicPublisher::delivery() const { return impl_->delivery_; }

Zul::ObjectPrx TopicPublisher::publisher() const { return impl_->publisher_; }

}  // namespace Corvane
