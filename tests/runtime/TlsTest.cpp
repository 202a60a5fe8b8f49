// ssl:// endpoints: requests under TLS, what a servant learns about its
// peer, and each way a handshake fails (the client's error, the server's one
// warning, the server serving on).
#include <gtest/gtest.h>

#include <memory>

#include "runtime/RawSocket.h"
#include "runtime/RuntimeFixture.h"
#include "support/TestPki.h"

using namespace RuntimeTest;
using CorvaneTestSupport::TestPki;

namespace {

// Answers "who" with "<type> <peer subject> <remote address>".
class WhoServant : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq& out, const Zul::Current& current) override {
        const std::string who =
            current.con ? current.con->type() + "|" + current.con->peerSubject() + "|" + current.con->remoteAddress()
                        : "collocated";
        out.assign(who.begin(), who.end());
        return true;
    }
};

std::string text(const Zul::ByteSeq& b) { return std::string(b.begin(), b.end()); }

class TlsTest : public ::testing::Test {
protected:
    // Made once for the suite and shared by its tests, which only read the certificate and key
    // paths from it.
    static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(std::vector<std::string>{"server", "client"}); }
    static void TearDownTestSuite() { pki_.reset(); }

    // The CA is passed apart from the name, so that a case can pair a good certificate with trust
    // in the wrong CA, or a bad certificate with the right one.
    static Zul::PropertyDict identity(const std::string& name, const std::string& ca) {
        return {{"Zul.SSL.CAFile", ca}, {"Zul.SSL.CertFile", pki_->cert(name)}, {"Zul.SSL.KeyFile", pki_->key(name)}};
    }

    // May be called again within a test once the previous server is destroyed: the server, logger,
    // endpoints and port are all replaced, so warnings of the earlier server are not counted
    // against the new one.
    void startServer(Zul::PropertyDict props = {}) {
        if (props.empty()) props = identity("server", pki_->ca());
        // emplace leaves a key that is already there, so these are defaults that a caller's
        // `props` override. The 300 ms reappears in the warning texts that the tests look for.
        props.emplace("Zul.Warn.Interval", "0");
        props.emplace("Zul.SSL.HandshakeTimeout", "300");
        Zul::InitOptions data;
        data.properties = Zul::createProperties();
        for (const auto& [k, v] : props) data.properties->setProperty(k, v);
        logger_ = new WarningLogger;
        data.logger = logger_;
        server_ = Zul::initialize(data);
        // Port 0 lets the system pick a free port, so the endpoints must be read back from the
        // adapter before a client can be pointed at them.
        auto adapter = server_->createObjectAdapterWithEndpoints("Tls", "ssl://127.0.0.1:0");
        adapter->add(new WhoServant, Zul::stringToIdentity("who"));
        adapter->activate();
        endpoints_ = adapter->getEndpoints();
        port_ = std::stoi(endpoints_.substr(endpoints_.rfind(':') + 1));
    }

    // A twoway "who" from a fresh client with `props`; the reply, or the
    // client's failure as "!<name>: <text>".
    std::string ask(const Zul::PropertyDict& props, const std::string& endpoints = {}) {
        Zul::PropertyDict all = props;
        all.emplace("Zul.RetryIntervals", "-1");
        all.emplace("Zul.Connection.ConnectTimeout", "5000");
        // A communicator of its own for each call means that no earlier connection is reused, so
        // each call goes through a handshake with exactly these properties.
        CommunicatorGuard client(makeCommunicator(all));
        Zul::ByteSeq out;
        try {
            client->stringToProxy("who @ " + (endpoints.empty() ? endpoints_ : endpoints))
                ->zul_invoke("who", Zul::OperationMode::Normal, {}, out);
        } catch (const Zul::LocalException& ex) {
            // The servant's reply starts with a connection type or "collocated", so a leading '!'
            // can only mean a failure.
            return "!" + ex.zul_name() + ": " + ex.toString();
        }
        return text(out);
    }

    // The server's warnings, once at least one has come.
    std::vector<std::string> warnings() {
        std::vector<std::string> all;
        waitUntil(
            [&] {
                // Each poll takes what the logger has gathered since the last one, so the batches
                // are added up here rather than replaced.
                auto w = logger_->take();
                all.insert(all.end(), w.begin(), w.end());
                return !all.empty();
            },
            std::chrono::seconds(5));
        // A second warning for the same handshake would come shortly after the first. Without this
        // pause the callers' check for exactly one warning could pass too early. If none comes in
        // 5 seconds the result is empty and that check fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto late = logger_->take();
        all.insert(all.end(), late.begin(), late.end());
        return all;
    }

    void TearDown() override {
        // Null in the tests that never call startServer.
        if (server_) server_->destroy();
    }

    static std::unique_ptr<TestPki> pki_;
    ZulUtil::Handle<WarningLogger> logger_;
    Zul::CommunicatorPtr server_;
    std::string endpoints_;
    int port_ = 0;
};

std::unique_ptr<TestPki> TlsTest::pki_;

TEST_F(TlsTest, RequestsTravelUnderTlsAndTheServantSeesItsPeer) {
    startServer();
    ASSERT_EQ(endpoints_.rfind("ssl://127.0.0.1:", 0), 0u) << endpoints_;
    const std::string who = ask(identity("client", pki_->ca()));
    // Only the start is compared, because the client's own port at the end differs from run to
    // run.
    EXPECT_EQ(who.rfind("ssl|" + TestPki::subject("client") + "|127.0.0.1:", 0), 0u) << who;

    // A client with no certificate of its own, where one is optional.
    server_->destroy();
    auto props = identity("server", pki_->ca());
    props["Zul.SSL.ClientCertificates"] = "optional";
    startServer(props);
    EXPECT_EQ(ask({{"Zul.SSL.CAFile", pki_->ca()}}).rfind("ssl||127.0.0.1:", 0), 0u);
    EXPECT_TRUE(logger_->take().empty());
}

TEST_F(TlsTest, EachBadHandshakeFailsTheClientClearlyAndWarnsOnceOnTheServer) {
    startServer();
    struct Case {
        const char* what;
        Zul::PropertyDict client;
        std::string endpointPrefix;  // "" keeps ssl
        const char* clientError;
        const char* serverWarning;
    };
    // The side that rejects reports its own reason and the other side reports the alert it was
    // sent. So where the client distrusts the CA, the alert is in the server's warning, and where
    // the server refuses the client's certificate, it is in the client's error.
    const std::vector<Case> cases = {
        {"plain client at an ssl port",
         {},
         "tcp",
         "if it listens on ssl, use an ssl:// endpoint",
         "no handshake within 300 ms (Zul.SSL.HandshakeTimeout)"},
        {"client trusts another CA", identity("client", pki_->otherCa()), "",
         "TLS handshake with 127.0.0.1:", "alert unknown ca"},
        {"client certificate from another CA", identity("rogue", pki_->ca()), "", "alert unknown ca",
         "certificate verify failed (unable to get local issuer certificate)"},
        {"expired client certificate", identity("expired", pki_->ca()), "", "alert certificate expired",
         "certificate verify failed (certificate has expired)"},
        {"no client certificate where one is required",
         {{"Zul.SSL.CAFile", pki_->ca()}},
         "",
         "alert certificate required",
         "peer did not return a certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string endpoints = endpoints_;
        if (!c.endpointPrefix.empty()) endpoints = c.endpointPrefix + endpoints.substr(3);
        const std::string result = ask(c.client, endpoints);
        EXPECT_EQ(result.rfind("!", 0), 0u) << result;
        EXPECT_NE(result.find(c.clientError), std::string::npos) << result;
        // This also empties the logger for the next case. The good request that ends each case
        // must therefore warn of nothing, or the next count would be 2.
        const auto w = warnings();
        ASSERT_EQ(w.size(), 1u) << (w.empty() ? "" : w[0]);
        EXPECT_NE(w[0].find("TLS handshake from 127.0.0.1:"), std::string::npos) << w[0];
        EXPECT_NE(w[0].find(c.serverWarning), std::string::npos) << w[0];
        // The server serves on.
        EXPECT_EQ(ask(identity("client", pki_->ca())).rfind("ssl|", 0), 0u);
    }
}

TEST_F(TlsTest, ATlsClientAtAPlainPortIsToldSo) {
    CommunicatorGuard server(makeCommunicator());
    auto adapter = server->createObjectAdapterWithEndpoints("Plain", "tcp://127.0.0.1:0");
    adapter->add(new WhoServant, Zul::stringToIdentity("who"));
    adapter->activate();
    const std::string endpoints = "ssl" + adapter->getEndpoints().substr(3);
    // No TLS server runs in this test and endpoints_ is empty, so the endpoints are passed
    // explicitly.
    const std::string result = ask(identity("client", pki_->ca()), endpoints);
    EXPECT_NE(result.find("the server does not speak TLS there: use a tcp:// endpoint"), std::string::npos) << result;
}

TEST_F(TlsTest, AStalledHandshakeIsCutAtTheTimeout) {
    startServer();
    RawSocket raw = RawSocket::connectTo(port_);
    // The last two bytes, 0x0040, announce a body of 64 bytes. As none of it follows, the server
    // is left waiting in mid-record until its timeout cuts the connection.
    raw.sendAll({0x16, 0x03, 0x01, 0x00, 0x40});  // a record header, then nothing
    EXPECT_TRUE(raw.waitForClose(std::chrono::seconds(5)));
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("no handshake within 300 ms"), std::string::npos) << w[0];
    EXPECT_EQ(ask(identity("client", pki_->ca())).rfind("ssl|", 0), 0u);
}

TEST_F(TlsTest, MisconfigurationIsReportedWhenTheRuntimeStarts) {
    struct Case {
        Zul::PropertyDict props;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{{"Zul.SSL.CertFile", pki_->cert("server")}}, "Zul.SSL.CertFile and Zul.SSL.KeyFile go together"},
        {{{"Zul.SSL.HandshakeTimeout", "100"}}, "Zul.SSL.CAFile is not set"},
        {{{"Zul.SSL.CAFile", "/nonexistent.pem"}}, "cannot load the trusted certificates Zul.SSL.CAFile"},
        {{{"Zul.SSL.CAFile", pki_->ca()},
          {"Zul.SSL.CertFile", pki_->cert("server")},
          {"Zul.SSL.KeyFile", pki_->key("client")}},
         "cannot load the private key Zul.SSL.KeyFile"},
        {{{"Zul.SSL.CAFile", pki_->ca()}, {"Zul.SSL.MinVersion", "1.1"}}, "Zul.SSL.MinVersion = 1.1 is not known"},
        {{{"Zul.SSL.CAFile", pki_->ca()}, {"Zul.SSL.Ciphers", "NOPE"}}, "names no usable TLS 1.2 cipher"},
    };
    for (const auto& c : cases) {
        try {
            // The exception is expected from makeCommunicator itself. The destroy runs only when a
            // bad configuration was accepted, to clean up before the failure is recorded.
            makeCommunicator(c.props)->destroy();
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const Zul::InitializationException& ex) {
            EXPECT_NE(ex.reason.find(c.message), std::string::npos) << ex.reason;
        }
    }
    // An ssl endpoint without a certificate to serve with, or without TLS at all.
    CommunicatorGuard clientOnly(makeCommunicator({{"Zul.SSL.CAFile", pki_->ca()}}));
    // A CA file alone is enough to start a communicator, as the guard above shows, so the missing
    // certificate comes to light only when an adapter asks for an ssl endpoint.
    EXPECT_THROW(clientOnly->createObjectAdapterWithEndpoints("A", "ssl://127.0.0.1:0"), Zul::InitializationException);
    CommunicatorGuard plain(makeCommunicator());
    EXPECT_THROW(plain->createObjectAdapterWithEndpoints("A", "ssl://127.0.0.1:0"), Zul::InitializationException);
    Zul::ByteSeq out;
    try {
        // The missing TLS configuration must be what fails here. A connection error from port 1
        // would be another exception type, pass the catch below and fail the test.
        plain->stringToProxy("who @ ssl://127.0.0.1:1")->zul_invoke("who", Zul::OperationMode::Normal, {}, out);
        ADD_FAILURE() << "no failure";
    } catch (const Zul::InitializationException& ex) {
        EXPECT_NE(ex.reason.find("needs TLS, which is not configured"), std::string::npos) << ex.reason;
    }
}

}  // namespace
