/*
 * Listens on one endpoint and turns accepted sockets into connections of an object adapter. The
 * constructor binds and listens, start() begins the loop, and onAccepted leads to the next accept,
 * after a pause if there was an error. The loop, the retry timer and close() run on strand_, so
 * their shared state needs no lock. On a secure endpoint the socket goes to a handshake first.
 * Pending handlers hold an AcceptorPtr, which keeps the object alive until they have run.
 */
#include "runtime/Acceptor.h"

#include <Zul/LocalException.h>

#include <cerrno>

#include "runtime/Connection.h"
#include "runtime/ObjectAdapterI.h"

namespace ZulInternal {

Acceptor::Acceptor(const InstancePtr& instance, const ObjectAdapterIPtr& adapter, const Endpoint& endpoint)
    : instance_(instance),
      adapter_(adapter),
      bound_(endpoint),
      strand_(asio::make_strand(instance->io())),
      acceptor_(instance->io()),
      backoff_(instance->io()),
      turn_(instance->firstTurn()) {
    // Done before a socket is opened, so an exception from here leaves no port bound.
    if (endpoint.isSecure()) instance->tls(endpoint.toString()).checkCanServe(endpoint.toString());
    try {
        std::error_code ec;
        asio::ip::address address = asio::ip::make_address(endpoint.host, ec);
        // The host is not a literal address, so it is resolved as a name; this blocks, and only
        // the first result is used.
        if (ec) {
            asio::ip::tcp::resolver resolver(instance->io());
            auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port));
            if (results.empty()) throw std::system_error(asio::error::host_not_found);
            address = results.begin()->endpoint().address();
        }
        const asio::ip::tcp::endpoint local(address, static_cast<unsigned short>(endpoint.port));
        acceptor_.open(local.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(local);
        acceptor_.listen(instance->settings().acceptBacklog);
        // With port 0 the system chooses a free port, so the real one is read back for messages
        // and for bound_.
        bound_.port = acceptor_.local_endpoint().port();
    } catch (const std::system_error& ex) {
        throw Zul::InitializationException(__FILE__, __LINE__,
                                           "cannot listen on " + endpoint.toString() + ": " + ex.code().message() +
                                               "; choose another address or port");
    }
}

Acceptor::~Acceptor() = default;

void Acceptor::start() {
    asio::post(strand_, [self = AcceptorPtr(this)] { self->accept(); });
}

// Only queues the work, so the acceptor may still be open when this returns. Handlers that run
// later see closed_ and stop.
void Acceptor::close() {
    asio::post(strand_, [self = AcceptorPtr(this)] {
        self->closed_ = true;
        std::error_code ignored;
        self->acceptor_.close(ignored);
        self->backoff_.cancel();
        self->adapter_ = nullptr;
        for (auto& [p, handshake] : self->handshakes_) handshake->cancel();
        self->handshakes_.clear();
    });
}

void Acceptor::accept() {
    if (closed_) return;
    // The accepted socket belongs to the reactor that serves its connection.
    acceptor_.async_accept(
        instance_->ioInTurn(turn_++),
        asio::bind_executor(strand_, [self = AcceptorPtr(this)](const std::error_code& ec, TcpSocket socket) {
            self->onAccepted(ec, std::move(socket));
        }));
}

void Acceptor::onAccepted(const std::error_code& ec, TcpSocket socket) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
        const int e = ec.value();
        const bool exhausted = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
        // While resources are exhausted the pause doubles from 10 ms: 10, 20, 40 and so on to 640,
        // then stays at 1000. Other errors wait 10 ms, and a successful accept resets it to zero.
        pause_ = exhausted
                     ? std::min(std::max(pause_ * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000))
                     : std::chrono::milliseconds(10);
        instance_->rateLimitedWarning("accept", "accepting on " + bound_.toString() + " failed: " + ec.message() +
                                                    (exhausted ? "; pausing before the next attempt" : ""));
        backoff_.expires_after(pause_);
        backoff_.async_wait(asio::bind_executor(strand_, [self = AcceptorPtr(this)](const std::error_code& tec) {
            if (!tec) self->accept();
        }));
        return;
    }
    pause_ = std::chrono::milliseconds(0);
    if (bound_.isSecure()) {
        ServerHandshakePtr handshake = new ServerHandshake(
            instance_, std::move(socket), adapter_, bound_.toString(), [self = AcceptorPtr(this)](ServerHandshake* h) {
                // Posted to strand_ because handshakes_ is changed only there.
                asio::post(self->strand_, [self, h] { self->handshakes_.erase(h); });
            });
        handshakes_[handshake.get()] = handshake;
        handshake->start();
        // The next accept does not wait for the handshake, so a slow client does not hold up
        // others.
        accept();
        return;
    }
    ConnectionIPtr connection = new ConnectionI(instance_, StreamSocket(std::move(socket)), adapter_);
    // A connection that the adapter does not take is never started, and its handle is released on
    // return.
    if (adapter_->addConnection(connection)) connection->start();
    accept();
}

}  // namespace ZulInternal
