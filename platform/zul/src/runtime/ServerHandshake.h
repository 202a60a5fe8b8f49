#pragma once

#include <asio.hpp>
#include <functional>
#include <string>

#include "runtime/Instance.h"
#include "runtime/StreamSocket.h"

namespace ZulInternal {

// The TLS handshake of one connection accepted on an ssl endpoint, bounded
// by Zul.SSL.HandshakeTimeout. On success the stream becomes a connection
// of the adapter; on failure (a plain client, a certificate that does not
// verify, a peer that stalls) it logs one warning naming the peer and the
// reason and closes the socket. Either way it then calls `done` once, on
// its own strand. start and cancel may be called from any thread.
class ServerHandshake : public ZulUtil::Shared {
public:
    ServerHandshake(const InstancePtr& instance, TcpSocket socket, const ObjectAdapterIPtr& adapter,
                    std::string endpoint, std::function<void(ServerHandshake*)> done);
    ~ServerHandshake() override;

    void start();
    // Closes the socket of a handshake still under way (no warning).
    void cancel();

private:
    void onHandshake(const std::error_code& ec);
    void finish();

    const InstancePtr instance_;
    ObjectAdapterIPtr adapter_;
    const std::string endpoint_;
    std::function<void(ServerHandshake*)> done_;
    asio::strand<asio::io_context::executor_type> strand_;
    StreamSocket stream_;
    asio::steady_timer timer_;
    std::string peer_;
    bool timedOut_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
};
using ServerHandshakePtr = ZulUtil::Handle<ServerHandshake>;

}  // namespace ZulInternal
