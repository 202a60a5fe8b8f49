/*
 * Turns the Zul.SSL properties into two OpenSSL contexts, one for accepting and one for
 * connecting, and puts TLS failures into words. fromProperties checks the settings first and then
 * applies the same protocol limits, authorities and identity to both contexts; they differ in how
 * they verify the peer. A bad setting or an unreadable file throws InitializationException, so a
 * caller gets no half-configured context. The functions that take an SSL or an error code serve
 * single connections later and keep no state.
 */
#include "runtime/TlsContext.h"

#include <Zul/LocalException.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ZulInternal {

namespace {

// Forward secrecy and authenticated encryption only, for TLS 1.2 (the
// TLS 1.3 suites are all of that kind and keep OpenSSL's defaults).
constexpr const char* kDefaultCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20";

[[noreturn]] void fail(const std::string& message) { throw Zul::InitializationException(__FILE__, __LINE__, message); }

// Takes the oldest entry of this thread's OpenSSL error queue, usually the root cause, and drops
// the rest so that it cannot turn up in the report of a later, unrelated failure.
std::string openSslError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

void restrictProtocols(asio::ssl::context& ctx, int minVersion, const std::string& ciphers) {
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, minVersion);
    // Compression would let record lengths reveal content. The cipher preference matters on the
    // server context alone; a client context ignores it.
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Idle connections keep no record buffers.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    // OpenSSL fails here only when no cipher at all is left: an unknown name next to a usable one
    // is passed over silently. The TLS 1.3 suites are set elsewhere in OpenSSL and are not
    // affected by this list.
    if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1) {
        fail("Zul.SSL.Ciphers = " + ciphers + " names no usable TLS 1.2 cipher (" + openSslError() +
             "); see `openssl ciphers -v' or leave it unset for the default");
    }
}

// The certificate goes in before the key, since OpenSSL compares a key with the certificate
// already loaded. Intermediate certificates follow the process's own in the chain file and are
// sent to the peer with it.
void loadIdentity(asio::ssl::context& ctx, const std::string& cert, const std::string& key) {
    SSL_CTX* native = ctx.native_handle();
    if (SSL_CTX_use_certificate_chain_file(native, cert.c_str()) != 1) {
        fail("cannot load the certificate chain Zul.SSL.CertFile = " + cert + ": " + openSslError() +
             "; give a PEM file whose first certificate is this process's own");
    }
    if (SSL_CTX_use_PrivateKey_file(native, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        fail("cannot load the private key Zul.SSL.KeyFile = " + key + ": " + openSslError() +
             "; give an unencrypted PEM key file");
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        fail("the key Zul.SSL.KeyFile = " + key + " does not belong to the certificate Zul.SSL.CertFile = " + cert);
    }
}

// These authorities are the whole trust store: the system's default ones are not added.
void loadAuthorities(asio::ssl::context& ctx, const std::string& cas) {
    if (SSL_CTX_load_verify_locations(ctx.native_handle(), cas.c_str(), nullptr) != 1) {
        fail("cannot load the trusted certificates Zul.SSL.CAFile = " + cas + ": " + openSslError() +
             "; give a PEM file of the certificate authorities to trust");
    }
}

}  // namespace

TlsContext::TlsContext() : server_(asio::ssl::context::tls_server), client_(asio::ssl::context::tls_client) {}

// Returns null when no property starts with Zul.SSL., which means that TLS is not configured; a
// single such property is enough to make the checks below apply.
TlsContextPtr TlsContext::fromProperties(const Zul::PropertiesPtr& p) {
    if (p->propertiesWithPrefix("Zul.SSL.").empty()) return nullptr;

    const std::string cert = p->getProperty("Zul.SSL.CertFile");
    const std::string key = p->getProperty("Zul.SSL.KeyFile");
    const std::string cas = p->getProperty("Zul.SSL.CAFile");
    const std::string ciphers = p->getProperty("Zul.SSL.Ciphers", kDefaultCiphers);
    const std::string minVersion = p->getProperty("Zul.SSL.MinVersion", "1.2");
    const std::string clientCerts = p->getProperty("Zul.SSL.ClientCertificates", "required");

    int version = TLS1_2_VERSION;
    if (minVersion == "1.3") {
        version = TLS1_3_VERSION;
    } else if (minVersion != "1.2") {
        fail("Zul.SSL.MinVersion = " + minVersion + " is not known; use 1.2 (the default) or 1.3");
    }
    ClientCertificates mode = ClientCertificates::Required;
    if (clientCerts == "none") {
        mode = ClientCertificates::None;
    } else if (clientCerts == "optional") {
        mode = ClientCertificates::Optional;
    } else if (clientCerts != "required") {
        fail("Zul.SSL.ClientCertificates = " + clientCerts +
             " is not known; use \"required\" (the default), \"optional\" or \"none\"");
    }
    // True when exactly one is set: a certificate without a key gives false != true and throws.
    // Both empty is allowed and gives a process that can connect but not serve.
    if (cert.empty() != key.empty()) {
        fail("Zul.SSL.CertFile and Zul.SSL.KeyFile go together; set both or neither");
    }
    // Needed even when client certificates are "none", because the client context always verifies
    // servers against it.
    if (cas.empty()) {
        fail(
            "Zul.SSL.CAFile is not set; give the PEM file of the certificate authorities that signed the "
            "certificates of the peers");
    }
    const int timeout = p->getIntProperty("Zul.SSL.HandshakeTimeout", 5000);
    if (timeout < 1) {
        fail("Zul.SSL.HandshakeTimeout = " + std::to_string(timeout) + " is out of range; give milliseconds above 0");
    }

    TlsContextPtr tls = new TlsContext();
    tls->handshakeTimeoutMs_ = timeout;
    tls->checkHostName_ = p->getIntProperty("Zul.SSL.CheckHostName", 1) != 0;
    for (auto* ctx : {&tls->server_, &tls->client_}) {
        restrictProtocols(*ctx, version, ciphers);
        loadAuthorities(*ctx, cas);
        // The client context gets the identity too, so that it can answer a server that asks for a
        // certificate.
        if (!cert.empty()) loadIdentity(*ctx, cert, key);
    }
    tls->canServe_ = !cert.empty();

    // A client always checks the server; a server asks for (and checks) the
    // client's certificate as configured.
    tls->client_.set_verify_mode(asio::ssl::verify_peer);
    switch (mode) {
        case ClientCertificates::None:
            tls->server_.set_verify_mode(asio::ssl::verify_none);
            break;
        case ClientCertificates::Optional:
            // On a server, verify_peer alone requests a certificate: a client that sends none gets
            // through, one that sends a bad one fails the handshake.
            tls->server_.set_verify_mode(asio::ssl::verify_peer);
            break;
        case ClientCertificates::Required:
            // The second flag also turns away a client that sends no certificate.
            tls->server_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
            break;
    }
    // Session resumption across the connections of one server process.
    static const unsigned char kSessionContext[] = "zul";
    // A server that verifies clients needs a context id, or OpenSSL fails the handshake when a
    // client offers to resume a session. The size less one leaves out the terminating zero, so the
    // id is 3 bytes.
    SSL_CTX_set_session_id_context(tls->server_.native_handle(), kSessionContext, sizeof kSessionContext - 1);
    return tls;
}

void TlsContext::checkCanServe(const std::string& what) const {
    if (!canServe_) {
        fail(what + " needs a certificate: set Zul.SSL.CertFile and Zul.SSL.KeyFile");
    }
}

// Gives the subject in RFC 2253 form, such as "CN=a,O=b", or "" when the peer sent no certificate.
std::string TlsContext::peerSubject(SSL* ssl) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return {};
    std::string result;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        // Clearing ESC_MSB keeps non-ASCII letters as UTF-8 instead of backslash escapes. The name
        // belongs to the certificate and is not freed separately.
        X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // The data lies inside the BIO, so it is copied before BIO_free.
        if (n > 0) result.assign(data, static_cast<std::size_t>(n));
        BIO_free(bio);
    }
    X509_free(cert);
    return result;
}

// Plain bytes read as a TLS record header give a nonsense version or length. "HELLO" would have
// version 0x454C, where TLS has 3 as the first byte, and length 0x4C4F, or 19535, above the record
// limit.
bool TlsContext::isPlainPeer(const std::error_code& ec) {
    if (ec.category() != asio::error::get_ssl_category()) return false;
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
           reason == SSL_R_RECORD_LENGTH_MISMATCH;
}

std::string TlsContext::describe(const std::error_code& ec) {
    std::string text = ec.message();
    const std::string noise = " (SSL routines)";
    // "wrong version number (SSL routines)" has 35 characters and loses the last 15. A text that
    // is nothing but the suffix is kept, so the result does not become empty.
    if (text.size() > noise.size() && text.compare(text.size() - noise.size(), noise.size(), noise) == 0) {
        text.resize(text.size() - noise.size());
    }
    return text;
}

std::string TlsContext::describeFailure(const std::error_code& ec, SSL* ssl) {
    std::string text = describe(ec);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        text = "the peer closed the connection during the handshake";
    }
    if (ssl != nullptr) {
        // The error code says merely that verification failed; this result says why, for example
        // that the certificate has expired. It is also X509_V_OK when the peer sent no
        // certificate, and then nothing is appended.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        }
    }
    return text;
}

}  // namespace ZulInternal
