/*
 * Gives a connection the same read, shutdown and address calls whether its TCP socket is plain or
 * under TLS. secure moves the socket into the TLS layer, and from then on reads come from a
 * staging buffer: a completed wait fills it through staged, and readSome empties it before
 * reporting any stored error.
 */
#include "runtime/StreamSocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace ZulInternal {

namespace {

std::string text(const asio::ip::tcp::endpoint& e) {
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

}  // namespace

void StreamSocket::secure(asio::ssl::context& context, const std::string& verifyHost) {
    tls_ = std::make_unique<Tls>(std::move(socket_), context);
    if (verifyHost.empty()) return;
    SSL* ssl = tls_->stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    std::error_code ec;
    // Parsed only to tell an address from a host name. An address is matched against the
    // certificate's IP entries and sends no server name, as that TLS extension carries host names
    // only.
    asio::ip::make_address(verifyHost, ec);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, verifyHost.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, verifyHost.c_str(), 0);
        SSL_set_tlsext_host_name(ssl, verifyHost.c_str());
    }
}

void StreamSocket::staged(const std::error_code& ec, std::size_t n) {
    // Shrinks the buffer from its full stage size to the bytes that arrived. An aborted wait
    // stores no error, so a later wait can still read.
    tls_->staged.resize(n);
    tls_->stagedPos = 0;
    if (ec && ec != asio::error::operation_aborted) {
        // Closed without a TLS goodbye: end of stream, as for plain TCP.
        tls_->stagedError = ec == asio::ssl::error::stream_truncated ? std::error_code(asio::error::eof) : ec;
    }
}

std::size_t StreamSocket::readSome(asio::mutable_buffer buffer, std::error_code& ec) {
    if (!tls_) return socket_.read_some(buffer, ec);
    ec.clear();
    // With 300 bytes staged and a 256-byte buffer, the calls return 256, then 44, then would_block
    // or the stored error.
    if (tls_->stagedPos < tls_->staged.size()) {
        const std::size_t n = std::min(buffer.size(), tls_->staged.size() - tls_->stagedPos);
        std::memcpy(buffer.data(), tls_->staged.data() + tls_->stagedPos, n);
        tls_->stagedPos += n;
        if (tls_->stagedPos == tls_->staged.size()) {
            tls_->staged.clear();
            tls_->stagedPos = 0;
        }
        return n;
    }
    // The stored error is not cleared, so once the bytes are used up each further call reports it
    // again.
    ec = tls_->stagedError ? tls_->stagedError : std::error_code(asio::error::would_block);
    return 0;
}

void StreamSocket::shutdownSend() {
    std::error_code ignored;
    // Under TLS this shuts down the TCP socket beneath, without sending a TLS goodbye.
    socket().shutdown(TcpSocket::shutdown_send, ignored);
}

std::string SocketEnds::describe(bool tls) const {
    return std::string(tls ? "ssl" : "tcp") + " local " + (localKnown ? text(local) : std::string("?")) + " remote " +
           (remoteKnown ? text(remote) : std::string("?"));
}

std::string SocketEnds::remoteAddress() const { return remoteKnown ? text(remote) : std::string(); }

// Each end has its own flag, since one address may be readable when the other is not.
SocketEnds StreamSocket::ends() const {
    SocketEnds e;
    std::error_code ec;
    e.local = socket().local_endpoint(ec);
    e.localKnown = !ec;
    e.remote = socket().remote_endpoint(ec);
    e.remoteKnown = !ec;
    return e;
}

std::string StreamSocket::describe() const { return ends().describe(tls_ != nullptr); }

std::string StreamSocket::remoteAddress() const { return ends().remoteAddress(); }

}  // namespace ZulInternal
