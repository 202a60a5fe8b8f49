/*
 * Runs the server side of TLS on an accepted socket, racing it against a timer and cancel. The
 * posted work and its handlers run on one strand, so the flags need no lock. Timeout and cancel
 * set a flag and close the socket, which ends a pending handshake with an error; onHandshake then
 * picks the outcome from the flags. Handlers hold a handle to the object, so it outlives them.
 */
#include "runtime/ServerHandshake.h"

#include "runtime/Connection.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/TlsContext.h"

namespace ZulInternal {

// strand_ must be initialised before stream_: it takes the io_context from the socket that stream_
// then moves away.
ServerHandshake::ServerHandshake(const InstancePtr& instance, TcpSocket socket, const ObjectAdapterIPtr& adapter,
                                 std::string endpoint, std::function<void(ServerHandshake*)> done)
    : instance_(instance),
      adapter_(adapter),
      endpoint_(std::move(endpoint)),
      done_(std::move(done)),
      strand_(asio::make_strand(static_cast<asio::io_context&>(socket.get_executor().context()))),
      stream_(std::move(socket)),
      timer_(static_cast<asio::io_context&>(strand_.context())) {
    // Read now, because a closed socket can no longer name its peer for the log.
    peer_ = stream_.remoteAddress();
}

ServerHandshake::~ServerHandshake() = default;

void ServerHandshake::start() {
    asio::post(strand_, [self = ServerHandshakePtr(this)] {
        TlsContext& tls = self->instance_->tls(self->endpoint_);
        self->stream_.secure(tls.server());
        self->timer_.expires_after(std::chrono::milliseconds(tls.handshakeTimeoutMs()));
        self->timer_.async_wait(asio::bind_executor(self->strand_, [self](const std::error_code& ec) {
            // Cancelling cannot recall a timer handler already queued, so this may run after
            // finish, with stream_ moved into the connection.
            if (ec || self->finished_) return;
            self->timedOut_ = true;
            std::error_code ignored;
            self->stream_.socket().close(ignored);
        }));
        self->stream_.asyncHandshake(
            asio::ssl::stream_base::server,
            asio::bind_executor(self->strand_, [self](const std::error_code& ec) { self->onHandshake(ec); }));
    });
}

void ServerHandshake::cancel() {
    asio::post(strand_, [self = ServerHandshakePtr(this)] {
        if (self->finished_) return;
        self->cancelled_ = true;
        std::error_code ignored;
        self->stream_.socket().close(ignored);
    });
}

void ServerHandshake::onHandshake(const std::error_code& ec) {
    if (finished_) return;
    timer_.cancel();
    // A success may already be queued when the timer or cancel closes the socket, so a clear ec
    // alone is not enough.
    if (!ec && !timedOut_ && !cancelled_) {
        ConnectionIPtr connection = new ConnectionI(instance_, std::move(stream_), adapter_);
        if (adapter_->addConnection(connection)) connection->start();
        instance_->traceNetwork(1, "TLS handshake from " + peer_ + " on " + endpoint_ + " done");
        finish();
        return;
    }
    if (!cancelled_) {
        const std::string reason =
            timedOut_ ? "no handshake within " + std::to_string(instance_->tls(endpoint_).handshakeTimeoutMs()) +
                            " ms (Zul.SSL.HandshakeTimeout): a plain tcp client, or one that stalled"
                      : TlsContext::describeFailure(ec, stream_.ssl());
        instance_->rateLimitedWarning(
            "tls", "TLS handshake from " + peer_ + " on " + endpoint_ + " failed: " + reason + "; connection closed");
    }
    std::error_code ignored;
    stream_.socket().close(ignored);
    finish();
}

void ServerHandshake::finish() {
    finished_ = true;
    adapter_ = nullptr;
    // Moved to a local so that the callback and its captures are released on return.
    auto done = std::move(done_);
    if (done) done(this);
}

}  // namespace ZulInternal
