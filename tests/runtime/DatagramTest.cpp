// Datagrams under pressure: the send queue that callers only append to,
// the reading that pauses behind a full dispatch queue, and the counts and
// warnings of what was dropped on either side.
#include <Zul/RuntimeStats.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "runtime/RuntimeFixture.h"

using namespace RuntimeTest;

namespace {

Zul::CommunicatorPtr makeLogged(const WarningLoggerPtr& logger, Zul::PropertyDict props) {
    props.emplace("Zul.Warn.Interval", "600000");  // one warning per kind
    Zul::InitOptions data;
    data.properties = Zul::createProperties();
    for (const auto& [k, v] : props) data.properties->setProperty(k, v);
    data.logger = logger;
    return Zul::initialize(data);
}

// `size` bytes that begin with the number k.
Zul::ByteSeq numbered(std::uint32_t k, std::size_t size) {
    Zul::ByteSeq b(size, 0x5a);
    std::memcpy(b.data(), &k, sizeof k);
    return b;
}

// The numbers of the "echo" requests the servant saw, in the order seen.
std::vector<std::uint32_t> echoNumbers(const RecordingServant& servant) {
    std::vector<std::uint32_t> numbers;
    for (const Seen& s : servant.seen()) {
        if (s.operation != "echo" || s.params.size() < sizeof(std::uint32_t)) continue;
        std::uint32_t k = 0;
        std::memcpy(&k, s.params.data(), sizeof k);
        numbers.push_back(k);
    }
    return numbers;
}

bool strictlyRising(const std::vector<std::uint32_t>& v) {
    for (std::size_t k = 1; k < v.size(); ++k) {
        if (v[k] <= v[k - 1]) return false;
    }
    return true;
}

// A server with a recording servant on a UDP endpoint only.
class DatagramTest : public ::testing::Test {
protected:
    void startServer(const Zul::PropertyDict& props) {
        serverLog_ = new WarningLogger;
        server_ = makeLogged(serverLog_, props);
        adapter_ = server_->createObjectAdapterWithEndpoints("Datagrams", "udp://127.0.0.1:0");
        servant_ = new RecordingServant;
        adapter_->add(servant_, Zul::stringToIdentity("test"));
        adapter_->activate();
    }
    void startClient(const Zul::PropertyDict& props) {
        clientLog_ = new WarningLogger;
        client_ = makeLogged(clientLog_, props);
        proxy_ = client_->stringToProxy("test @ " + adapter_->getEndpoints())->zul_datagram();
    }
    void TearDown() override {
        servant_->release();
        if (client_) client_->destroy();
        if (server_) server_->destroy();
    }

    WarningLoggerPtr serverLog_;
    WarningLoggerPtr clientLog_;
    Zul::CommunicatorPtr server_;
    Zul::CommunicatorPtr client_;
    Zul::ObjectAdapterPtr adapter_;
    RecordingServantPtr servant_;
    Zul::ObjectPrx proxy_;
};

TEST_F(DatagramTest, AFloodIsQueuedDroppedWhenTheQueueIsFullAndEveryDatagramIsAccountedFor) {
    startServer({});
    startClient({{"Zul.UDP.SendQueueMax", "64"}, {"Zul.UDP.SendThreads", "1"}});
    constexpr std::uint32_t kFlood = 3000;
    Zul::ByteSeq out;
    // Never raises and never waits for the socket: a datagram that finds
    // the 64 KiB queue full is dropped.
    for (std::uint32_t k = 0; k < kFlood; ++k) {
        ASSERT_TRUE(proxy_->zul_invoke("echo", Zul::OperationMode::Normal, numbered(k, 1024), out));
    }
    Zul::RuntimeStats stats;
    ASSERT_TRUE(waitUntil([&] {
        stats = Zul::runtimeStats(client_);
        return stats.messagesOut + stats.datagramsDropped == kFlood;
    })) << stats.messagesOut
        << " sent, " << stats.datagramsDropped << " dropped";
    ASSERT_GE(stats.messagesOut, 1);
    const auto warnings = clientLog_->containing("found the send queue full");
    if (stats.datagramsDropped > 0) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("dropped datagrams to udp://127.0.0.1:"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("(Zul.UDP.SendQueueMax = 64 KiB)"), std::string::npos) << warnings[0];
    } else {
        EXPECT_TRUE(warnings.empty());
    }
    // What was sent arrives in the order it was queued.
    ASSERT_TRUE(waitUntil([&] { return !echoNumbers(*servant_).empty(); }));
    const auto numbers = echoNumbers(*servant_);
    EXPECT_LE(numbers.size(), static_cast<std::size_t>(stats.messagesOut));
    EXPECT_TRUE(strictlyRising(numbers));
}

TEST_F(DatagramTest, AFullDispatchQueuePausesTheReadingAndWhatTheSystemDropsIsCounted) {
    // One request fills the dispatch queue; the socket's buffer holds only a
    // few datagrams, each read and counted on its own.
    startServer(
        {{"Zul.Connection.DispatchQueueMax", "1"}, {"Zul.UDP.ReceiveBufferSize", "1"}, {"Zul.UDP.Segmentation", "0"}});
    startClient({});
    Zul::ByteSeq out;
    proxy_->zul_invoke("block", Zul::OperationMode::Normal, {}, out);
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 1; }));  // the dispatch thread is held

    constexpr std::uint32_t kFlood = 500;
    for (std::uint32_t k = 0; k < kFlood; ++k)
        proxy_->zul_invoke("echo", Zul::OperationMode::Normal, numbered(k, 256), out);
    ASSERT_TRUE(waitUntil([&] { return Zul::runtimeStats(client_).messagesOut == kFlood + 1; }));
    servant_->release();

    // The system reports its drops with a later datagram: markers, until
    // every datagram sent is either seen or counted as lost (a marker may
    // be lost too, while the buffer is still full).
    std::int64_t lost = 0;
    std::size_t seen = 0;
    std::int64_t marks = 0;
    for (int k = 0; k < 400; ++k) {
        lost = Zul::runtimeStats(server_).datagramsLost;
        seen = servant_->count() - 1;  // the blocking request aside
        if (static_cast<std::int64_t>(seen) + lost == kFlood + marks) break;
        proxy_->zul_invoke("mark", Zul::OperationMode::Normal, {}, out);
        ++marks;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(static_cast<std::int64_t>(seen) + lost, kFlood + marks)
        << seen << " seen, " << lost << " lost, " << marks << " markers";
    EXPECT_GT(lost, 0);
    EXPECT_FALSE(echoNumbers(*servant_).empty());
    EXPECT_TRUE(strictlyRising(echoNumbers(*servant_)));
    const auto warnings = serverLog_->containing("the receive buffer was full");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("on udp local 127.0.0.1:"), std::string::npos) << warnings[0];
    // Reading goes on after the pause.
    proxy_->zul_invoke("last", Zul::OperationMode::Normal, {}, out);
    EXPECT_TRUE(waitUntil([&] { return servant_->seen().back().operation == "last"; }));
}

// 200 datagrams of one size: sent in runs that the system segments, read
// in runs that it joined.
TEST_F(DatagramTest, DestroyingTheCommunicatorSendsWhatWasQueued) {
    startServer({});
    startClient({});
    constexpr std::uint32_t kQueued = 200;
    Zul::ByteSeq out;
    for (std::uint32_t k = 0; k < kQueued; ++k)
        proxy_->zul_invoke("echo", Zul::OperationMode::Normal, numbered(k, 64), out);
    client_->destroy();
    client_ = nullptr;
    ASSERT_TRUE(waitUntil([&] { return echoNumbers(*servant_).size() == kQueued; }))
        << echoNumbers(*servant_).size() << " of " << kQueued;
    EXPECT_TRUE(strictlyRising(echoNumbers(*servant_)));
}

}  // namespace
