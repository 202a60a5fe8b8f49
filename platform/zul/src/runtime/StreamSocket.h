#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ZulInternal {

// A TCP socket bound to the io_context's own executor rather than a
// polymorphic one: the socket and every wait or write it has armed are
// smaller by one type-erased executor (what an idle connection costs is
// mostly such objects).
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Both ends of a connected socket, read once, so that a connection can say
// what it is (also after its socket closed) without keeping strings.
struct SocketEnds {
    asio::ip::tcp::endpoint local;
    asio::ip::tcp::endpoint remote;
    bool localKnown = false;
    bool remoteKnown = false;

    // "tcp local A remote B" or, with `tls`, "ssl local A remote B"; "?"
    // for an end that is not known.
    std::string describe(bool tls) const;
    // "HOST:PORT" of the peer (IPv6 in brackets), "" when not known.
    std::string remoteAddress() const;
};

// The byte stream under a connection: a TCP socket, plain or under TLS once
// secure() is called. A connection sees the same operations either way:
// wait until something can be read, read what is there without blocking,
// write some, shut the sending side.
//
// Under TLS, a wait for reading is a read of the next records into a
// staging buffer, which readSome then hands out; what the peer closed or
// broke is reported by readSome after the staged bytes, as a plain socket
// would. A peer that closes without a TLS goodbye reads as end of stream:
// the wire protocol's own goodbye says whether a close was orderly.
//
// Not thread-safe: everything runs on its owner's reactor or strand; handlers must be
// bound to its executor.
class StreamSocket {
public:
    explicit StreamSocket(asio::io_context& io) : socket_(io) {}
    explicit StreamSocket(TcpSocket socket) : socket_(std::move(socket)) {}
    StreamSocket(StreamSocket&&) = default;
    StreamSocket& operator=(StreamSocket&&) = delete;

    // The TCP socket (under TLS, the one under it): connect, options, close.
    TcpSocket& socket() noexcept { return tls_ ? tls_->stream.next_layer() : socket_; }
    // The reactor the socket belongs to.
    asio::io_context& ioContext() noexcept { return static_cast<asio::io_context&>(socket().get_executor().context()); }
    const TcpSocket& socket() const noexcept { return tls_ ? tls_->stream.next_layer() : socket_; }

    // Puts TLS over the connected socket. `verifyHost`, for a client, is
    // the host name or address the server's certificate must name ("" for
    // none).
    void secure(asio::ssl::context& context, const std::string& verifyHost = {});
    bool isSecure() const noexcept { return tls_ != nullptr; }
    SSL* ssl() noexcept { return tls_ ? tls_->stream.native_handle() : nullptr; }

    // REQUIRES: secure(). handler(error_code).
    template <class Handler>
    void asyncHandshake(asio::ssl::stream_base::handshake_type type, Handler&& handler) {
        tls_->stream.async_handshake(type, std::forward<Handler>(handler));
    }

    // handler(error_code) once readSome has something to say.
    template <class Handler>
    void asyncWaitRead(Handler&& handler) {
        if (!tls_) {
            socket_.async_wait(TcpSocket::wait_read, std::forward<Handler>(handler));
            return;
        }
        auto executor = asio::get_associated_executor(handler, socket().get_executor());
        if (tls_->stagedPos < tls_->staged.size() || tls_->stagedError) {
            asio::post(executor, [h = std::forward<Handler>(handler)]() mutable { h(std::error_code()); });
            return;
        }
        tls_->staged.resize(kStageSize);
        tls_->stagedPos = 0;
        tls_->stream.async_read_some(
            asio::buffer(tls_->staged),
            asio::bind_executor(
                executor, [this, h = std::forward<Handler>(handler)](const std::error_code& ec, std::size_t n) mutable {
                    staged(ec, n);
                    h(ec == asio::error::operation_aborted ? ec : std::error_code());
                }));
    }

    // Reads what is there without waiting; asio::error::would_block when
    // nothing is.
    std::size_t readSome(asio::mutable_buffer buffer, std::error_code& ec);

    // handler(error_code, bytes written).
    template <class Handler>
    void asyncWriteSome(asio::const_buffer buffer, Handler&& handler) {
        if (tls_) {
            tls_->stream.async_write_some(buffer, std::forward<Handler>(handler));
        } else {
            socket_.async_write_some(buffer, std::forward<Handler>(handler));
        }
    }

    // The descriptor a caller may write to directly, -1 when it must not
    // (under TLS every byte goes through the TLS layer on the owner's thread).
    int directFd() noexcept { return tls_ ? -1 : socket_.native_handle(); }

    void shutdownSend();

    // "tcp local A remote B" or "ssl local A remote B".
    std::string describe() const;
    // "HOST:PORT" of the peer (IPv6 in brackets), "" when not connected.
    std::string remoteAddress() const;
    // Both ends as they are now.
    SocketEnds ends() const;

private:
    static constexpr std::size_t kStageSize = 16 * 1024 + 256;  // one TLS record

    void staged(const std::error_code& ec, std::size_t n);

    TcpSocket socket_;  // the plain socket; moved into tls_ by secure()
    // The TLS layer and its staging of what it decrypted, made by secure():
    // a plain socket carries none of it.
    struct Tls {
        Tls(TcpSocket&& socket, asio::ssl::context& context) : stream(std::move(socket), context) {}
        asio::ssl::stream<TcpSocket> stream;
        std::vector<unsigned char> staged;
        std::size_t stagedPos = 0;
        std::error_code stagedError;
    };
    std::unique_ptr<Tls> tls_;
};

}  // namespace ZulInternal
