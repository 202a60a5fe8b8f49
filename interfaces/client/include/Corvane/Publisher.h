#pragma once

// Publishing on a topic: finds or creates the topic, makes the proxy of its
// publisher object in the chosen delivery form, flushes batched events on
// a timer, and closes in order, so that what was published before close()
// has reached the service. docs/client.md compares the delivery forms.
//
//     Corvane::Publisher<Clock::ClockPrx> clock(manager, "time");
//     clock->tick("12:00:00");
//     clock.close();

#include <Corvane/Corvane.h>
#include <Corvane/CorvaneClientExport.h>
#include <Zul/Proxy.h>

#include <memory>
#include <string>

namespace Corvane {

enum class Delivery {
    Oneway,           // each event written at once over TCP; in order, none lost while connected
    Batched,          // queued and sent many to a message (on flush, the timer or a full batch)
    Datagram,         // one UDP datagram per event: no connection, may be lost or reordered
    BatchedDatagram,  // queued and sent many to a datagram
};

// "oneway", "batched", "datagram" or "batched-datagram".
CORVANE_CLIENT_API const char* toString(Delivery delivery);
// The inverse of toString; raises IllegalArgumentException naming the
// forms for any other text.
CORVANE_CLIENT_API Delivery parseDelivery(const std::string& text);

// The untyped part of Publisher: the topic and its publisher object in the
// chosen form. Threads: publishing and flush() from any thread; close()
// and the destructor from the owning thread.
class CORVANE_CLIENT_API TopicPublisher {
public:
    // Finds the topic `topic` of `manager` (creating it when
    // `createTopic`) and makes its publisher proxy in the form `delivery`.
    // Raises, with a one-line message, when the topic cannot be found or
    // made, or a datagram form is asked of a service without a UDP endpoint.
    TopicPublisher(const TopicManagerPrx& manager, const std::string& topic, Delivery delivery = Delivery::Oneway,
                   bool createTopic = true);
    // close(), reporting nothing.
    virtual ~TopicPublisher();
    TopicPublisher(const TopicPublisher&) = delete;
    TopicPublisher& operator=(const TopicPublisher&) = delete;

    // Sends the events the batched forms queued; nothing for the others.
    // Blocks while the connection's buffer is full (Zul.Connection.
    // FullBufferPolicy), at most Zul.Connection.WriteTimeout.
    void flush();
    // Stops the flush timer, flushes, and for the forms over TCP waits, at
    // most Corvane.Publisher.Timeout, until the service has read every event
    // sent before (datagrams are sent but cannot be confirmed). Raises when
    // the events could not be confirmed. Publishing after close() still
    // works but is neither flushed on a timer nor confirmed. A second call
    // only confirms again.
    void close();

    TopicPrx topic() const;
    Delivery delivery() const;
    // The topic's publisher object in the delivery form.
    Zul::ObjectPrx publisher() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A TopicPublisher with the typed proxy of the application's interface:
//     publisher->tick(now);
template <typename Prx>
class Publisher : public TopicPublisher {
public:
    Publisher(const TopicManagerPrx& manager, const std::string& topic, Delivery delivery = Delivery::Oneway,
              bool createTopic = true)
        : TopicPublisher(manager, topic, delivery, createTopic), typed_(Prx::uncheckedCast(publisher())) {}

    const Prx& operator->() const noexcept { return typed_; }
    const Prx& proxy() const noexcept { return typed_; }

private:
    Prx typed_;
};

}  // namespace Corvane
