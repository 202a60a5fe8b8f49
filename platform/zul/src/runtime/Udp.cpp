#include "runtime/Udp.h"

#include "runtime/Connection.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/Protocol.h"

#include <Zul/LocalException.h>

namespace ZulInternal {

using namespace Protocol;

namespace {

asio::ip::address resolveHost(asio::io_context& io, const std::string& host) {
    std::error_code ec;
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) return a;
    asio::ip::udp::resolver resolver(io);
    auto results = resolver.resolve(host, "0", ec);
    if (ec || results.empty()) throw Zul::DNSException(__FILE__, __LINE__, ec.value(), host);
    return results.begin()->endpoint().address();
}

}  // namespace

UdpSender::UdpSender(const InstancePtr& instance, Endpoint endpoint)
    : instance_(instance), endpoint_(std::move(endpoint)), socket_(instance->io()) {}

UdpSender::~UdpSender() = default;

void UdpSender::openLocked() {
    if (closed_) throw Zul::CommunicatorDestroyedException(__FILE__, __LINE__);
    if (socket_.is_open()) return;
    const asio::ip::udp::endpoint target(resolveHost(instance_->io(), endpoint_.host),
                                         static_cast<unsigned short>(endpoint_.port));
    std::error_code ec;
    socket_.open(target.protocol(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) socket_.connect(target, ec);
    if (ec) {
        std::error_code ignored;
        socket_.close(ignored);
        throw Zul::SocketException(__FILE__, __LINE__, ec.value());
    }
}

void UdpSender::sendLocked(const Zul::ByteSeq& datagram) {
    openLocked();
    std::error_code ec;
    const std::size_t sent = socket_.send(asio::buffer(datagram), 0, ec);
    if (!ec) {
        instance_->counters().messageOut();
        instance_->counters().sent(sent);
    }
    // Best effort: a full buffer or an ICMP refusal of an earlier datagram
    // loses this one, as datagrams may be lost anyway.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::connection_refused) {
        throw Zul::SocketException(__FILE__, __LINE__, ec.value());
    }
}

void UdpSender::send(const Zul::ByteSeq& frame) {
    const std::size_t limit = instance_->settings().datagramSizeMax;
    if (frame.size() > limit) {
        throw Zul::DatagramLimitException(__FILE__, __LINE__,
                                          "request of " + std::to_string(frame.size()) +
                                              " bytes does not fit in one datagram (Zul.UDP.DatagramSizeMax = " +
                                              std::to_string(limit) + ")");
    }
    std::lock_guard lock(mutex_);
    sendLocked(frame);
}

void UdpSender::addBatchRequest(const Zul::Byte* body, std::size_t size) {
    const std::size_t limit = instance_->settings().datagramSizeMax;
    if (size + kHeaderSize + 4 > limit) {
        throw Zul::DatagramLimitException(__FILE__, __LINE__,
                                          "batched request of " + std::to_string(size) +
                                              " bytes does not fit in one datagram (Zul.UDP.DatagramSizeMax = " +
                                              std::to_string(limit) + ")");
    }
    std::lock_guard lock(mutex_);
    if (closed_) throw Zul::CommunicatorDestroyedException(__FILE__, __LINE__);
    if (batchCount_ > 0 && batch_.size() + size > limit) {
        patchInt32(batch_, kHeaderSize, batchCount_);
        patchSize(batch_, 0, batch_.size());
        Zul::ByteSeq datagram;
        datagram.swap(batch_);
        batchCount_ = 0;
        sendLocked(datagram);
    }
    if (batch_.empty()) {
        writeHeader(batch_, MessageType::BatchRequest);
        putInt32(batch_, 0);
    }
    batch_.insert(batch_.end(), body, body + size);
    ++batchCount_;
}

void UdpSender::flushBatch(bool raise) {
    std::lock_guard lock(mutex_);
    if (batchCount_ == 0) return;
    patchInt32(batch_, kHeaderSize, batchCount_);
    patchSize(batch_, 0, batch_.size());
    Zul::ByteSeq datagram;
    datagram.swap(batch_);
    batchCount_ = 0;
    try {
        sendLocked(datagram);
    } catch (const Zul::LocalException&) {
        if (raise) throw;
    }
}

void UdpSender::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    batch_.clear();
    batchCount_ = 0;
    std::error_code ignored;
    socket_.close(ignored);
}

UdpReceiver::UdpReceiver(const InstancePtr& instance, const ObjectAdapterIPtr& adapter, const Endpoint& endpoint)
    : instance_(instance),
      adapter_(adapter),
      bound_(endpoint),
      strand_(asio::make_strand(instance->io())),
      socket_(instance->io()) {
    try {
        const asio::ip::udp::endpoint local(resolveHost(instance->io(), endpoint.host),
                                            static_cast<unsigned short>(endpoint.port));
        socket_.open(local.protocol());
        socket_.set_option(asio::socket_base::reuse_address(true));
        socket_.bind(local);
        bound_.port = socket_.local_endpoint().port();
    } catch (const std::system_error& ex) {
        throw Zul::InitializationException(__FILE__, __LINE__,
                                           "cannot listen on " + endpoint.toString() + ": " + ex.code().message() +
                                               "; choose another address or port");
    }
}

UdpReceiver::~UdpReceiver() = default;

std::string UdpReceiver::toString() const { return "udp local " + bound_.address(); }

void UdpReceiver::start() {
    asio::post(strand_, [self = UdpReceiverPtr(this)] { self->receive(); });
}

void UdpReceiver::close() {
    asio::post(strand_, [self = UdpReceiverPtr(this)] {
        std::error_code ignored;
        self->socket_.close(ignored);
        std::lock_guard lock(self->mutex_);
        self->queue_.clear();
        self->queueBytes_ = 0;
    });
}

void UdpReceiver::receive() {
    if (!socket_.is_open()) return;
    buffer_.resize(65536);
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_,
        asio::bind_executor(strand_, [self = UdpReceiverPtr(this)](const std::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !self->socket_.is_open()) {
                Zul::ByteSeq().swap(self->buffer_);
                std::lock_guard lock(self->mutex_);
                self->adapter_ = nullptr;  // the adapter is gone or going
                return;
            }
            if (!ec) self->onDatagram(n);
            self->receive();
        }));
}

void UdpReceiver::onDatagram(std::size_t n) {
    instance_->counters().received(n);
    instance_->counters().messageIn();
    std::vector<IncomingRequest> requests;
    const SharedBytes chunk = std::make_shared<const Zul::ByteSeq>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    const Zul::Byte* data = chunk->data();
    try {
        if (n < kHeaderSize) {
            throw Zul::IllegalMessageSizeException(__FILE__, __LINE__,
                                                   "datagram of " + std::to_string(n) + " bytes is shorter than a header");
        }
        const FrameHeader h = parseHeader(data, instance_->settings().messageSizeMax);
        if (h.size != n) {
            throw Zul::IllegalMessageSizeException(__FILE__, __LINE__,
                                                   "datagram of " + std::to_string(n) + " bytes announces " +
                                                       std::to_string(h.size));
        }
        if (h.type == MessageType::Request) {
            RequestHeader req = decodeRequest(data + kHeaderSize, n - kHeaderSize);
            if (req.requestId != 0) {
                throw Zul::ProtocolException(__FILE__, __LINE__, "a datagram cannot carry a twoway request");
            }
            requests.push_back(IncomingRequest::fromHeader(req, chunk));
        } else if (h.type == MessageType::BatchRequest) {
            decodeBatch(data + kHeaderSize, n - kHeaderSize, [&](RequestHeader& req) {
                req.requestId = 0;
                requests.push_back(IncomingRequest::fromHeader(req, chunk));
            });
        } else {
            throw Zul::ProtocolException(__FILE__, __LINE__,
                                         "a datagram must carry a request or a batch, not message type " +
                                             std::to_string(static_cast<int>(h.type)));
        }
    } catch (const Zul::LocalException& ex) {
        instance_->rateLimitedWarning("datagram", "dropped a malformed datagram on " + toString() + ": " + ex.toString());
        return;
    }
    bool post = false;
    {
        std::unique_lock lock(mutex_);
        if (adapter_ && adapter_->dispatchesOnIoThread() && !dispatching_ && queue_.empty()) {
            // Dispatched here, on the I/O thread, what the requests send
            // leaving in one write per connection.
            const ObjectAdapterIPtr adapter = adapter_;
            lock.unlock();
            WriteCork cork;
            for (auto& r : requests) dispatchRequest(*adapter, Zul::ConnectionPtr(this), r);
            return;
        }
        for (auto& r : requests) {
            if (queueBytes_ > instance_->settings().dispatchQueueMax) {
                instance_->rateLimitedWarning("datagram-queue", "dropped datagram requests on " + toString() +
                                                                    ": the dispatch queue is full");
                break;
            }
            queueBytes_ += r.footprint();
            queue_.push_back(std::move(r));
        }
        if (!dispatching_ && !queue_.empty()) {
            dispatching_ = true;
            post = true;
        }
    }
    if (post) instance_->dispatchPool().post([self = UdpReceiverPtr(this)] { self->drain(); });
}

void UdpReceiver::drain() {
    ObjectAdapterIPtr adapter;
    while (true) {
        std::vector<IncomingRequest> items;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                dispatching_ = false;
                return;
            }
            items.swap(queue_);
            queueBytes_ = 0;
        }
        WriteCork cork;
        for (auto& r : items) {
            if (!adapter) {
                // Read once on the pool thread; the strand may clear it later.
                std::lock_guard lock(mutex_);
                adapter = adapter_;
            }
            if (adapter) dispatchRequest(*adapter, Zul::ConnectionPtr(this), r);
        }
    }
}

}  // namespace ZulInternal
