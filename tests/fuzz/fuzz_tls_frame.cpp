// Frames and garbage through the TLS layer of an ssl:// connection. A client
// and a server session of the runtime's own TLS contexts (loaded from
// Zul.SSL.* files made at start-up, no key kept anywhere) talk over memory
// buffers instead of a socket.
//
// Even first byte: the rest is a stream of frames that the client writes in
// pieces whose sizes the input chooses; the server decrypts whatever record
// boundaries result into a record-sized staging buffer, as the connection
// does, and feeds the frame splitter and the decoders. Odd first byte: the
// rest goes to the server as if it were records from the peer after a good
// handshake. Every outcome must be a frame, a wait for more, a
// Zul::LocalException or a TLS error; never a crash or a hang.
#include <Zul/Communicator.h>
#include <Zul/LocalException.h>
#include <Zul/Properties.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../platform/zul/src/runtime/Protocol.h"
#include "../../platform/zul/src/runtime/TlsContext.h"

namespace {

using namespace ZulInternal::Protocol;

constexpr std::size_t kMaxMessageSize = 64 * 1024;

// A self-signed P-256 certificate and its key, written as PEM into `dir`.
void makeIdentity(const std::string& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* c = std::fopen((dir + "/cert.pem").c_str(), "w");
    FILE* k = std::fopen((dir + "/key.pem").c_str(), "w");
    if (c == nullptr || k == nullptr) throw std::runtime_error("cannot write the fuzz identity");
    PEM_write_X509(c, cert);
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

ZulInternal::TlsContext& tls() {
    static ZulInternal::TlsContextPtr context = [] {
        char pattern[] = "/tmp/zul-fuzz-tls-XXXXXX";
        const std::string dir = ::mkdtemp(pattern);
        makeIdentity(dir);
        Zul::PropertiesPtr p = Zul::createProperties();
        p->setProperty("Zul.SSL.CAFile", dir + "/cert.pem");
        p->setProperty("Zul.SSL.CertFile", dir + "/cert.pem");
        p->setProperty("Zul.SSL.KeyFile", dir + "/key.pem");
        p->setProperty("Zul.SSL.ClientCertificates", "none");
        auto result = ZulInternal::TlsContext::fromProperties(p);
        std::filesystem::remove_all(dir);
        return result;
    }();
    return *context;
}

// One end of a session over memory: what it writes collects in `out`.
struct End {
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // what the peer sent, for this end to read
    BIO* out = nullptr;  // what this end sent
    End(SSL_CTX* ctx, bool server) : ssl(SSL_new(ctx)), in(BIO_new(BIO_s_mem())), out(BIO_new(BIO_s_mem())) {
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        server ? SSL_set_accept_state(ssl) : SSL_set_connect_state(ssl);
    }
    ~End() { SSL_free(ssl); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;
};

// Moves what `from` wrote to `to`; true when anything moved.
bool pump(End& from, End& to) {
    char buf[16384];
    bool moved = false;
    int n;
    while ((n = BIO_read(from.out, buf, sizeof buf)) > 0) {
        BIO_write(to.in, buf, n);
        moved = true;
    }
    return moved;
}

bool handshake(End& client, End& server) {
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(client.ssl);
        const int s = SSL_do_handshake(server.ssl);
        const bool moved = pump(client, server) | pump(server, client);
        if (c == 1 && s == 1) return true;
        if (!moved) return false;
    }
    return false;
}

void onFrame(const FrameHeader& h, const Zul::Byte* body, std::size_t size) {
    switch (h.type) {
        case MessageType::Request: {
            RequestHeader req;
            decodeRequest(body, size, req);
            break;
        }
        case MessageType::BatchRequest: {
            RequestHeader req;  // each request in turn
            decodeBatch(body, size, [&]() -> RequestHeader& { return req; });
            break;
        }
        case MessageType::Reply:
            decodeReply(body, size);
            break;
        default:
            break;
    }
}

// Reads what the server can decrypt into a record-sized buffer and feeds
// the frame splitter; false once the session failed or the stream broke.
bool drain(End& server, FrameReader& reader) {
    std::vector<Zul::Byte> staging(16 * 1024 + 256);
    while (true) {
        const int n = SSL_read(server.ssl, staging.data(), static_cast<int>(staging.size()));
        if (n <= 0) {
            const int e = SSL_get_error(server.ssl, n);
            if (e == SSL_ERROR_WANT_READ) return true;
            const std::error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
            (void)ZulInternal::TlsContext::describe(ec);
            ERR_clear_error();
            return false;
        }
        try {
            reader.feed(staging.data(), static_cast<std::size_t>(n), onFrame);
        } catch (const Zul::LocalException&) {
            return false;  // the connection would close here
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    End client(tls().client().native_handle(), false);
    End server(tls().server().native_handle(), true);
    if (!handshake(client, server)) std::abort();  // our own contexts must agree
    FrameReader reader(kMaxMessageSize);
    const bool garbage = (data[0] & 1) != 0;
    const std::uint8_t* p = data + 1;
    std::size_t left = size - 1;
    if (garbage) {
        BIO_write(server.in, p, static_cast<int>(left));
        drain(server, reader);
        ERR_clear_error();
        return 0;
    }
    // Piece sizes come from the input: a byte of size, then that many bytes.
    while (left > 0) {
        const std::size_t piece = std::min<std::size_t>(left - 1, static_cast<std::size_t>(p[0]) * 64 + 1);
        ++p;
        --left;
        if (piece > 0 && SSL_write(client.ssl, p, static_cast<int>(piece)) <= 0) break;
        p += piece;
        left -= piece;
        pump(client, server);
        if (!drain(server, reader)) break;
    }
    ERR_clear_error();
    return 0;
}
