// The compact way to a oneway target: it sends as a oneway proxy would,
// over TCP and TLS, says which proxies it stands for, and replaces a lost
// connection on the next send.
#include <Zul/OnewayTarget.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "runtime/RawSocket.h"
#include "runtime/RuntimeFixture.h"
#include "support/TestPki.h"

using namespace RuntimeTest;

namespace {

Zul::ByteSeq headOf(const std::string& operation, const Zul::Context& ctx = {}) {
    Zul::ByteSeq head;
    Zul::encodeRequestHead(head, operation, Zul::OperationMode::Idempotent, ctx);
    return head;
}

// Reads one whole frame from `socket`; its size is at bytes 10 to 13.
void readFrame(RawSocket& socket) {
    const Zul::ByteSeq header = socket.readExactly(14);
    std::int32_t size = 0;
    std::memcpy(&size, header.data() + 10, 4);
    socket.readExactly(static_cast<std::size_t>(size) - 14);
}

}  // namespace

// Over plain TCP and under TLS, the servant behind the identity and facet
// gets each request with its operation, mode, context and parameters, in
// the order sent; the target names the same object as the proxy it was
// made from.
TEST(OnewayTargetTest, DeliversToTheProxysObjectInOrderOverTcpAndTls) {
    const CorvaneTestSupport::TestPki pki({"server", "client"});
    struct Case {
        const char* name;
        const char* endpoint;
        std::string cert;
    };
    for (const Case& c : {Case{"tcp", "tcp://127.0.0.1:0", ""}, Case{"ssl", "ssl://127.0.0.1:0", "server"}}) {
        SCOPED_TRACE(c.name);
        Zul::PropertyDict serverProps;
        Zul::PropertyDict clientProps;
        if (!c.cert.empty()) {
            serverProps = {{"Zul.SSL.CAFile", pki.ca()},
                           {"Zul.SSL.CertFile", pki.cert("server")},
                           {"Zul.SSL.KeyFile", pki.key("server")}};
            clientProps = {{"Zul.SSL.CAFile", pki.ca()},
                           {"Zul.SSL.CertFile", pki.cert("client")},
                           {"Zul.SSL.KeyFile", pki.key("client")}};
        }
        CommunicatorGuard server(makeCommunicator(serverProps));
        CommunicatorGuard client(makeCommunicator(clientProps));
        auto adapter = server->createObjectAdapterWithEndpoints("Target", c.endpoint);
        RecordingServantPtr servant = new RecordingServant;
        adapter->addFacet(servant, Zul::stringToIdentity("news/reader"), "audit");
        adapter->activate();
        const Zul::ObjectPrx oneway =
            client->stringToProxy("news/reader#audit @ " + adapter->getEndpoints())->zul_oneway();
        ASSERT_TRUE(Zul::OnewayTarget::fits(oneway));
        Zul::OnewayTarget target(oneway);
        EXPECT_EQ(target.identity(), Zul::stringToIdentity("news/reader"));
        EXPECT_EQ(target.proxy(), oneway);

        const Zul::Context ctx{{"k", "v"}};
        const Zul::ByteSeq head = headOf("tick", ctx);
        for (Zul::Byte k = 0; k < 3; ++k) {
            const Zul::ByteSeq params{k, 7};
            EXPECT_TRUE(target.trySend(Zul::EncodedRequest{head, params}, nullptr));
        }
        ASSERT_TRUE(waitUntil([&] { return servant->count() == 3; }));
        const std::vector<Seen> seen = servant->seen();
        for (Zul::Byte k = 0; k < 3; ++k) {
            EXPECT_EQ(seen[k].operation, "tick");
            EXPECT_EQ(seen[k].mode, Zul::OperationMode::Idempotent);
            EXPECT_EQ(seen[k].ctx, ctx);
            EXPECT_EQ(seen[k].params, (Zul::ByteSeq{k, 7}));
        }
    }
}

// Only oneway proxies with a stream endpoint fit; the key tells objects and
// endpoints apart, and not what a oneway request of an encoded request
// leaves out (the proxy's context and invocation timeout).
TEST(OnewayTargetTest, FitsOnewayStreamProxiesAndKeysByObjectAndEndpoints) {
    CommunicatorGuard c(makeCommunicator());
    const auto prx = [&](const std::string& text) { return c->stringToProxy(text); };
    const std::string at = " @ tcp://127.0.0.1:4000";
    EXPECT_TRUE(Zul::OnewayTarget::fits(prx("a" + at)->zul_oneway()));
    EXPECT_TRUE(Zul::OnewayTarget::fits(prx("a @ ssl://127.0.0.1:4000, udp://127.0.0.1:4001")->zul_oneway()));
    EXPECT_FALSE(Zul::OnewayTarget::fits(prx("a" + at)));
    EXPECT_FALSE(Zul::OnewayTarget::fits(prx("a" + at)->zul_batchOneway()));
    EXPECT_FALSE(Zul::OnewayTarget::fits(prx("a @ udp://127.0.0.1:4001")->zul_oneway()));
    EXPECT_FALSE(Zul::OnewayTarget::fits(prx("a @ udp://127.0.0.1:4001")->zul_datagram()));
    EXPECT_FALSE(Zul::OnewayTarget::fits(nullptr));

    const Zul::ObjectPrx base = prx("a" + at)->zul_oneway();
    const std::string key = Zul::OnewayTarget::keyOf(base);
    EXPECT_EQ(Zul::OnewayTarget::keyOf(base->zul_context({{"k", "v"}})), key);
    EXPECT_EQ(Zul::OnewayTarget::keyOf(base->zul_timeout(50)), key);
    EXPECT_EQ(Zul::OnewayTarget::keyOf(prx("a @ tcp://127.0.0.1:4000, udp://127.0.0.1:4001")->zul_oneway()), key);
    for (const char* other :
         {"b @ tcp://127.0.0.1:4000", "x/a @ tcp://127.0.0.1:4000", "a#f @ tcp://127.0.0.1:4000",
          "a @ tcp://127.0.0.1:4002", "a @ ssl://127.0.0.1:4000", "a @ tcp://127.0.0.1:4000?timeout=30"}) {
        EXPECT_NE(Zul::OnewayTarget::keyOf(prx(other)->zul_oneway()), key) << other;
    }
    const Zul::OnewayTarget target(base);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.key().data()), target.key().size()), key);
}

// The peer closes the first connection after one request: the sends that
// find it gone raise its loss, as a proxy's would, until it has closed,
// and a later one reaches the peer over a second connection.
TEST(OnewayTargetTest, ALostConnectionIsReplacedByAFreshOneOnALaterSend) {
    RawListener listener;
    std::atomic<bool> firstClosed{false};
    std::atomic<bool> secondRead{false};
    std::thread peer([&] {
        try {
            {
                RawSocket first = listener.accept();
                first.sendAll(validateFrame());
                readFrame(first);
            }
            firstClosed = true;
            RawSocket second = listener.accept();
            second.sendAll(validateFrame());
            readFrame(second);
            secondRead = true;
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "peer: " << ex.what();
        }
    });

    CommunicatorGuard client(makeCommunicator({{"Zul.Connection.CloseTimeout", "200"}}));
    Zul::OnewayTarget target(
        client->stringToProxy("t @ tcp://127.0.0.1:" + std::to_string(listener.port()))->zul_oneway());
    const Zul::ByteSeq head = headOf("tick");
    const Zul::ByteSeq params{1, 2, 3};
    EXPECT_TRUE(target.trySend(Zul::EncodedRequest{head, params}, nullptr));
    EXPECT_TRUE(waitUntil([&] { return firstClosed.load(); }));
    EXPECT_TRUE(waitUntil(
        [&] {
            try {
                target.trySend(Zul::EncodedRequest{head, params}, nullptr);
            } catch (const Zul::ConnectionLostException&) {
                // The first connection's end, until it has closed.
            }
            return secondRead.load();
        },
        std::chrono::seconds(10)));
    peer.join();
}
