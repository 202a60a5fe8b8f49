#pragma once

#include <Zul/Properties.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <string>

namespace ZulInternal {

// The TLS settings of one runtime (properties Zul.SSL.*, see
// docs/configuration.md), read and loaded once when the runtime is made:
// an OpenSSL context for accepting ("server") and one for connecting
// ("client"). Both allow TLS 1.2 and later only. Immutable once made, so
// any thread may use it; the contexts are only handed to new streams.
class TlsContext : public ZulUtil::Shared {
public:
    enum class ClientCertificates { None, Optional, Required };

    // Null when no Zul.SSL.* property is set: the runtime then has no ssl
    // endpoints. Raises Zul::InitializationException naming the property
    // and the file when a setting is wrong or a file cannot be loaded.
    static ZulUtil::Handle<TlsContext> fromProperties(const Zul::PropertiesPtr& properties);

    // Raises Zul::InitializationException unless this process can accept
    // TLS connections (it has a certificate and a key). `what` names the
    // endpoint for the message.
    void checkCanServe(const std::string& what) const;

    asio::ssl::context& server() noexcept { return server_; }
    asio::ssl::context& client() noexcept { return client_; }
    bool canServe() const noexcept { return canServe_; }
    bool checkHostName() const noexcept { return checkHostName_; }
    int handshakeTimeoutMs() const noexcept { return handshakeTimeoutMs_; }

    // The subject of the peer's verified certificate, RFC 2253 form
    // ("CN=alice,O=Example"); empty when the peer sent none.
    static std::string peerSubject(SSL* ssl);

    // True for a handshake failure that says the peer sent something
    // other than TLS (for instance this runtime's plain protocol).
    static bool isPlainPeer(const std::error_code& ec);
    // OpenSSL's reason for a failure.
    static std::string describe(const std::error_code& ec);
    // One line saying why a handshake failed: OpenSSL's reason and, for a
    // certificate that did not verify, the verification's.
    static std::string describeFailure(const std::error_code& ec, SSL* ssl);

private:
    TlsContext();

    asio::ssl::context server_;
    asio::ssl::context client_;
    bool canServe_ = false;
    bool checkHostName_ = true;
    int handshakeTimeoutMs_ = 5000;
};
using TlsContextPtr = ZulUtil::Handle<TlsContext>;

}  // namespace ZulInternal
