#pragma once

#include "runtime/Dispatcher.h"
#include "runtime/Endpoint.h"
#include "runtime/Instance.h"

#include <Zul/ObjectAdapter.h>

#include <asio.hpp>

#include <mutex>
#include <vector>

namespace ZulInternal {

// Sends datagrams to one UDP endpoint: a datagram request per datagram, or
// as many batched requests as fit in one. Datagrams are best effort: a full
// socket buffer or an earlier refusal drops the datagram without a failure.
// Made by the Instance; every method may be called from any thread (calls
// are serialised by its mutex; nothing waits on the peer).
class UdpSender : public ZulUtil::Shared {
public:
    UdpSender(const InstancePtr& instance, Endpoint endpoint);
    ~UdpSender() override;

    // Sends one Request frame; raises Zul::DatagramLimitException when it
    // does not fit in a datagram.
    void send(const Zul::ByteSeq& frame);
    // Adds a request body to the batch; sends the batch first when the new
    // request would not fit in the same datagram.
    void addBatchRequest(const Zul::Byte* body, std::size_t size);
    void flushBatch(bool raise);
    void close();

private:
    void openLocked();             // REQUIRES: mutex_ held
    void sendLocked(const Zul::ByteSeq& datagram);  // REQUIRES: mutex_ held

    const InstancePtr instance_;
    const Endpoint endpoint_;
    std::mutex mutex_;
    asio::ip::udp::socket socket_;
    bool closed_ = false;
    Zul::ByteSeq batch_;
    std::int32_t batchCount_ = 0;
};

// Receives datagrams on one UDP endpoint of an adapter and dispatches their
// requests in arrival order. A malformed datagram, or one asking for a reply,
// is dropped (with a rate-limited warning). Owned by its adapter; start and
// close may be called from any thread.
class UdpReceiver : public Zul::Connection {
public:
    // Binds at once; raises Zul::InitializationException when it cannot.
    UdpReceiver(const InstancePtr& instance, const ObjectAdapterIPtr& adapter, const Endpoint& endpoint);
    ~UdpReceiver() override;

    const Endpoint& boundEndpoint() const noexcept { return bound_; }
    void start();
    void close();

    std::string toString() const override;
    std::string type() const override { return "udp"; }

private:
    void receive();
    void onDatagram(std::size_t n);
    void drain();

    const InstancePtr instance_;
    ObjectAdapterIPtr adapter_;
    Endpoint bound_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint sender_;
    Zul::ByteSeq buffer_;

    std::mutex mutex_;
    std::vector<IncomingRequest> queue_;
    std::size_t queueBytes_ = 0;
    bool dispatching_ = false;
};
using UdpReceiverPtr = ZulUtil::Handle<UdpReceiver>;

}  // namespace ZulInternal
