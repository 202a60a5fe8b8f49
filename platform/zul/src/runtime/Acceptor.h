#pragma once

#include <asio.hpp>
#include <chrono>
#include <map>

#include "runtime/Endpoint.h"
#include "runtime/Instance.h"
#include "runtime/ServerHandshake.h"

namespace ZulInternal {

// Accepts TCP connections on one endpoint of an adapter; on an ssl endpoint
// each goes through a ServerHandshake first. It binds and
// listens when made (so the real port is known at once) and accepts once
// started. When the process runs out of file descriptors it backs off,
// doubling the pause up to a second, instead of spinning. Owned by its
// adapter; start and close may be called from any thread. The sockets it
// accepts go to the reactors in turn, counted for this endpoint alone, so
// that a flood of publishers on one endpoint is read by as many threads.
class Acceptor : public ZulUtil::Shared {
public:
    // Raises Zul::InitializationException when it cannot listen.
    Acceptor(const InstancePtr& instance, const ObjectAdapterIPtr& adapter, const Endpoint& endpoint);
    ~Acceptor() override;

    const Endpoint& boundEndpoint() const noexcept { return bound_; }
    void start();
    void close();

private:
    void accept();
    void onAccepted(const std::error_code& ec, TcpSocket socket);

    const InstancePtr instance_;
    ObjectAdapterIPtr adapter_;  // strand only; dropped when closed
    Endpoint bound_;
    asio::strand<asio::io_context::executor_type> strand_;
    // Accepts sockets of the io_context's own executor (TcpSocket).
    asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type> acceptor_;
    asio::steady_timer backoff_;
    std::chrono::milliseconds pause_{0};
    std::size_t turn_;  // the reactor of the next socket (Instance::ioInTurn); strand only
    bool closed_ = false;
    std::map<ServerHandshake*, ServerHandshakePtr> handshakes_;  // under way
};
using AcceptorPtr = ZulUtil::Handle<Acceptor>;

}  // namespace ZulInternal
