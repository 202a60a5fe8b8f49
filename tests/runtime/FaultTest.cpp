// Bad input, limits and misbehaving peers: malformed frames, the message
// size limit both ways, stalled readers and writers, restarts.
#include <Zul/RuntimeStats.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "runtime/RawSocket.h"
#include "runtime/RuntimeFixture.h"

using namespace RuntimeTest;

namespace {

class CapturingLogger : public Zul::Logger {
public:
    void print(const std::string&) override {}
    void trace(const std::string&, const std::string& m) override {
        std::lock_guard lock(mutex_);
        traces_.push_back(m);
    }
    void warning(const std::string& m) override {
        std::lock_guard lock(mutex_);
        warnings_.push_back(m);
    }
    void error(const std::string&) override {}
    std::vector<std::string> warnings() const {
        std::lock_guard lock(mutex_);
        return warnings_;
    }
    // How many trace lines begin with `prefix`.
    std::size_t tracesStartingWith(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(traces_.begin(), traces_.end(),
                                                      [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> warnings_;
    std::vector<std::string> traces_;
};

void putInt(Zul::ByteSeq& b, std::int32_t v) {
    const auto at = b.size();
    b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}
void putStr(Zul::ByteSeq& b, const std::string& s) {
    b.push_back(static_cast<Zul::Byte>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// A frame written by hand from the documented layout.
Zul::ByteSeq frame(Zul::Byte type, const Zul::ByteSeq& body, std::int32_t size = -1) {
    Zul::ByteSeq b = {'Z', 'u', 'l', 'P', 1, 0, 1, 0, type, 0};
    putInt(b, size >= 0 ? size : static_cast<std::int32_t>(14 + body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Zul::ByteSeq requestBody(std::int32_t id, const std::string& op, std::size_t paramBytes = 0) {
    Zul::ByteSeq b;
    putInt(b, id);
    putStr(b, "test");
    putStr(b, "");
    putStr(b, "");
    putStr(b, op);
    b.push_back(0);
    b.push_back(0);
    putInt(b, static_cast<std::int32_t>(6 + paramBytes));
    b.push_back(1);
    b.push_back(0);
    b.insert(b.end(), paramBytes, 0x55);
    return b;
}

// The body of a BatchRequest frame of two requests (request bodies with
// their ids, which a batch leaves out), the second `cut` bytes short.
Zul::ByteSeq batchBody(const Zul::ByteSeq& first, const Zul::ByteSeq& second, std::size_t cut = 0) {
    Zul::ByteSeq b;
    putInt(b, 2);
    b.insert(b.end(), first.begin() + 4, first.end());
    b.insert(b.end(), second.begin() + 4, second.end() - static_cast<std::ptrdiff_t>(cut));
    return b;
}

class FaultTest : public ::testing::Test {
protected:
    void startServer(Zul::PropertyDict props) {
        props.emplace("Zul.Warn.Interval", "600000");
        Zul::InitOptions data;
        data.properties = Zul::createProperties();
        for (const auto& [k, v] : props) data.properties->setProperty(k, v);
        logger_ = new CapturingLogger;
        data.logger = logger_;
        server_ = Zul::initialize(data);
        adapter_ = server_->createObjectAdapterWithEndpoints("Fault", "tcp://127.0.0.1:0");
        servant_ = new RecordingServant;
        adapter_->add(servant_, Zul::stringToIdentity("test"));
        adapter_->activate();
        endpoints_ = adapter_->getEndpoints();
        port_ = std::stoi(endpoints_.substr(endpoints_.rfind(':') + 1));
    }
    void startClient(const Zul::PropertyDict& props) {
        client_ = makeCommunicator(props);
        proxy_ = client_->stringToProxy("test @ " + endpoints_);
    }
    void TearDown() override {
        if (client_) client_->destroy();
        if (server_) server_->destroy();
    }

    ZulUtil::Handle<CapturingLogger> logger_;
    Zul::CommunicatorPtr server_;
    Zul::CommunicatorPtr client_;
    Zul::ObjectAdapterPtr adapter_;
    RecordingServantPtr servant_;
    Zul::ObjectPrx proxy_;
    std::string endpoints_;
    int port_ = 0;
};

TEST_F(FaultTest, MalformedFramesCloseOnlyTheirConnectionWithOneWarning) {
    startServer({{"Zul.MessageSizeMax", "64"}});
    startClient({});
    proxy_->zul_ping();  // a healthy connection that must survive all of this

    Zul::ByteSeq badMagic = frame(0, requestBody(1, "echo"));
    badMagic[0] = 'X';
    Zul::ByteSeq badProtocol = frame(0, requestBody(1, "echo"));
    badProtocol[4] = 2;
    Zul::ByteSeq badEncoding = frame(0, requestBody(1, "echo"));
    badEncoding[6] = 9;
    Zul::ByteSeq badFlags = frame(0, requestBody(1, "echo"));
    badFlags[9] = 1;
    Zul::ByteSeq badMode = requestBody(1, "echo");
    badMode[1 + 4 + 5 + 1 + 1 + 4] = 7;
    Zul::ByteSeq hugeContext = requestBody(0, "echo");
    hugeContext[4 + 5 + 1 + 1 + 5 + 1] = 200;  // 200 entries in a few bytes
    Zul::ByteSeq hugeBatch;
    putInt(hugeBatch, 0x7fffffff);
    // A good request, then one cut short: the first must not be dispatched.
    const Zul::ByteSeq brokenBatch = batchBody(requestBody(0, "echo"), requestBody(0, "echo"), 3);

    const std::vector<std::pair<std::string, Zul::ByteSeq>> cases = {
        {"bad magic", badMagic},
        {"unsupported protocol", badProtocol},
        {"unsupported encoding", badEncoding},
        {"unknown message type", frame(9, {})},
        {"reserved flags", badFlags},
        {"size below the header", frame(0, {}, 3)},
        {"size above Zul.MessageSizeMax", frame(0, {}, 0x7fffffff)},
        {"validation with a body", frame(3, {1, 2, 3})},
        {"reply sent to a server", frame(2, {0, 0, 0, 0, 0})},
        {"request with trailing bytes", frame(0,
                                              [] {
                                                  auto b = requestBody(1, "echo");
                                                  b.push_back(0);
                                                  return b;
                                              }())},
        {"request cut short", frame(0,
                                    [] {
                                        auto b = requestBody(1, "echo");
                                        b.resize(b.size() - 3);
                                        return b;
                                    }())},
        {"invalid operation mode", frame(0, badMode)},
        {"context larger than the frame", frame(0, hugeContext)},
        {"batch count larger than the frame", frame(1, hugeBatch)},
        {"batch whose second request is cut short", frame(1, brokenBatch)},
        {"negative request id", frame(0, requestBody(-5, "echo"))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        RawSocket s = RawSocket::connectTo(port_);
        EXPECT_EQ(s.readExactly(14), validateFrame());
        s.sendAll(bytes);
        EXPECT_TRUE(s.waitForClose());
    }
    EXPECT_EQ(servant_->count(), 1u);  // nothing malformed was dispatched
    proxy_->zul_ping();
    EXPECT_EQ(servant_->count(), 2u);
    ASSERT_TRUE(waitUntil([&] { return !logger_->warnings().empty(); }));
    EXPECT_EQ(logger_->warnings().size(), 1u);  // rate-limited

    // A well-formed request written by hand is served.
    RawSocket s = RawSocket::connectTo(port_);
    s.readExactly(14);
    s.sendAll(frame(0, requestBody(7, "echo", 3)));
    const Zul::ByteSeq reply = s.readExactly(14 + 4 + 1 + 6 + 3);
    EXPECT_EQ(reply[8], 2);   // Reply
    EXPECT_EQ(reply[14], 7);  // request id
    EXPECT_EQ(reply[18], 0);  // OK
}

// A request body with the given in-parameters and context, to "test" or
// to `target`.
Zul::ByteSeq requestWith(std::int32_t id, const std::string& op, const std::string& params,
                         const Zul::Context& ctx = {}, const std::string& target = "test") {
    Zul::ByteSeq b;
    putInt(b, id);
    putStr(b, target);
    putStr(b, "");
    putStr(b, "");
    putStr(b, op);
    b.push_back(0);
    b.push_back(static_cast<Zul::Byte>(ctx.size()));
    for (const auto& [k, v] : ctx) {
        putStr(b, k);
        putStr(b, v);
    }
    putInt(b, static_cast<std::int32_t>(6 + params.size()));
    b.push_back(1);
    b.push_back(0);
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

// Oneway requests read together that repeat the one before but for their
// in-parameters are dispatched as one run: each still reaches the servant
// in order with its own parameters, and whatever differs (another
// operation, context or target, a twoway request) starts afresh. A frame
// that breaks the protocol in the middle of such a run fails the
// connection before anything of that read is dispatched. On both kinds of
// dispatch: the pool's and the I/O thread's.
TEST_F(FaultTest, OnewayFramesReadTogetherAreDispatchedInOrderEachWithItsOwnParameters) {
    for (const std::string dispatch : {"pool", "io"}) {
        SCOPED_TRACE(dispatch);
        startServer({{"Fault.Dispatch", dispatch}});
        Zul::ByteSeq burst;
        auto add = [&](const Zul::ByteSeq& body) {
            const Zul::ByteSeq f = frame(0, body);
            burst.insert(burst.end(), f.begin(), f.end());
        };
        add(requestWith(0, "echo", "a"));
        add(requestWith(0, "echo", "bb"));
        add(requestWith(0, "echo", ""));
        add(requestWith(0, "other", "c"));
        add(requestWith(0, "other", "d"));
        add(requestWith(0, "echo", "e", {{"k", "v"}}));
        add(requestWith(0, "echo", "f", {{"k", "v"}}));
        add(requestWith(0, "echo", "lost", {}, "missing"));
        add(requestWith(0, "echo", "g"));
        add(requestWith(9, "echo", "h"));
        add(requestWith(0, "echo", "i"));
        RawSocket s = RawSocket::connectTo(port_);
        ASSERT_EQ(s.readExactly(14), validateFrame());
        s.sendAll(burst);
        const Zul::ByteSeq reply = s.readExactly(14 + 4 + 1 + 6 + 1);  // the twoway's
        EXPECT_EQ(reply[14], 9);
        ASSERT_TRUE(waitUntil([&] { return servant_->count() == 10; }));
        std::vector<std::string> seen;
        for (const auto& r : servant_->seen()) {
            seen.push_back(r.operation + " " + std::string(r.params.begin(), r.params.end()) +
                           (r.ctx.empty() ? "" : " k") + (r.requestId == 0 ? "" : " twoway"));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"echo a", "echo bb", "echo ", "other c", "other d", "echo e k",
                                                  "echo f k", "echo g", "echo h twoway", "echo i"}));

        // A run whose third frame has trailing bytes, then one whose third
        // frame's encapsulation is not of this encoding.
        Zul::ByteSeq trailing = requestWith(0, "echo", "z");
        trailing.push_back(0);
        Zul::ByteSeq badEncoding = requestWith(0, "echo", "z");
        badEncoding[badEncoding.size() - 3] = 7;
        for (const Zul::ByteSeq& broken : {trailing, badEncoding}) {
            burst.clear();
            add(requestWith(0, "echo", "x"));
            add(requestWith(0, "echo", "y"));
            add(broken);
            RawSocket t = RawSocket::connectTo(port_);
            ASSERT_EQ(t.readExactly(14), validateFrame());
            t.sendAll(burst);
            EXPECT_TRUE(t.waitForClose());
        }
        EXPECT_EQ(servant_->count(), 10u);
        TearDown();
        server_ = nullptr;
    }
}

// A frame whose rest waits unread in the socket because the server's own
// dispatch queue holds the reading back is not the peer's stall: the
// connection outlives Zul.Connection.ReadTimeout while the servant is busy,
// and serves the frame once reading resumes. A peer that does stall mid-frame
// on another connection of the same reactor is closed meanwhile.
TEST_F(FaultTest, APartialFrameHeldBackByAFullDispatchQueueIsNotTimedOut) {
    startServer({{"Fault.Dispatch", "pool"},
                 {"Zul.Connection.DispatchQueueMax", "1"},
                 {"Zul.Connection.ReadTimeout", "200"},
                 {"Zul.ThreadPool.IO.Size", "1"}});
    RawSocket s = RawSocket::connectTo(port_);
    ASSERT_EQ(s.readExactly(14), validateFrame());
    s.sendAll(frame(0, requestBody(1, "block")));
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 1; }));  // the drain is busy

    // Above the queue's bound, then half a frame: read together, they stop
    // the reading with a partial frame.
    const Zul::ByteSeq tail = frame(0, requestBody(0, "tail"));
    const std::size_t half = tail.size() / 2;
    Zul::ByteSeq burst = frame(0, requestBody(0, "echo", 2048));
    burst.insert(burst.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(half));
    const std::int64_t before = Zul::runtimeStats(server_).bytesIn;
    s.sendAll(burst);
    ASSERT_TRUE(waitUntil(
        [&] { return Zul::runtimeStats(server_).bytesIn >= before + static_cast<std::int64_t>(burst.size()); }));
    s.sendAll(Zul::ByteSeq(tail.begin() + static_cast<std::ptrdiff_t>(half), tail.end()));

    // A stalled peer, later than the frame above: once the watchdog has
    // closed it, the held-back frame's deadline would have passed too.
    RawSocket stalled = RawSocket::connectTo(port_);
    ASSERT_EQ(stalled.readExactly(14), validateFrame());
    const Zul::ByteSeq cut = frame(0, requestBody(0, "never"));
    stalled.sendAll(Zul::ByteSeq(cut.begin(), cut.begin() + 20));
    EXPECT_TRUE(stalled.waitForClose());

    servant_->release();
    const Zul::ByteSeq reply = s.readExactly(14 + 4 + 1 + 6);
    EXPECT_EQ(reply[8], 2);   // Reply
    EXPECT_EQ(reply[14], 1);  // to "block"
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 3; }));
    EXPECT_EQ(servant_->seen()[1].operation, "echo");
    EXPECT_EQ(servant_->seen()[2].operation, "tail");
}

// A datagram is dropped whole: nothing of a batch whose second request is
// cut short, and no twoway request, is dispatched; what follows is.
TEST_F(FaultTest, AMalformedDatagramDispatchesNothingItCarries) {
    startServer({});
    Zul::ObjectAdapterPtr udp = server_->createObjectAdapterWithEndpoints("FaultUdp", "udp://127.0.0.1:0");
    udp->add(servant_, Zul::stringToIdentity("test"));
    udp->activate();
    const std::string eps = udp->getEndpoints();
    const int udpPort = std::stoi(eps.substr(eps.rfind(':') + 1));

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(udpPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<Zul::ByteSeq> datagrams = {
        frame(1, batchBody(requestBody(0, "first"), requestBody(0, "second"), 3)),
        frame(0, requestBody(7, "twoway")),
        frame(0, requestBody(0, "last")),
    };
    for (const Zul::ByteSeq& d : datagrams) {
        ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    }
    ::close(fd);
    ASSERT_TRUE(waitUntil([&] { return servant_->count() >= 1; }));
    EXPECT_EQ(servant_->seen()[0].operation, "last");
    EXPECT_EQ(servant_->count(), 1u);
}

TEST_F(FaultTest, AStalledPartialFrameIsClosedAfterTheReadTimeout) {
    startServer({{"Zul.Connection.ReadTimeout", "200"}});
    RawSocket s = RawSocket::connectTo(port_);
    s.readExactly(14);
    const Zul::ByteSeq whole = frame(0, requestBody(0, "echo"));
    s.sendAll(Zul::ByteSeq(whole.begin(), whole.begin() + 20));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.waitForClose(std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(servant_->count(), 0u);
}

TEST_F(FaultTest, MessageSizeLimitHoldsBothWays) {
    startServer({{"Zul.MessageSizeMax", "64"}});
    startClient({{"Zul.MessageSizeMax", "32"}});
    Zul::ByteSeq out;
    // Ours: refused at the caller, nothing is sent.
    EXPECT_THROW(proxy_->zul_invoke("echo", Zul::OperationMode::Normal, Zul::ByteSeq(40 * 1024), out),
                 Zul::MemoryLimitException);
    EXPECT_THROW(
        proxy_->zul_batchOneway()->zul_invoke("echo", Zul::OperationMode::Normal, Zul::ByteSeq(40 * 1024), out),
        Zul::MemoryLimitException);
    EXPECT_THROW(proxy_->zul_oneway()->zul_invoke("echo", Zul::OperationMode::Normal, Zul::ByteSeq(40 * 1024), out),
                 Zul::MemoryLimitException);
    EXPECT_EQ(servant_->count(), 0u);

    // The peer's: a frame above its limit closes that connection.
    client_->destroy();
    startClient({});
    proxy_->zul_ping();
    EXPECT_THROW(proxy_->zul_invoke("echo", Zul::OperationMode::Normal, Zul::ByteSeq(100 * 1024), out),
                 Zul::ConnectionLostException);
    EXPECT_EQ(servant_->count(), 1u);
    proxy_->zul_ping();  // a new connection serves again
    EXPECT_EQ(servant_->count(), 2u);
    // A reply above the server's limit is not sent; the caller learns why.
    try {
        proxy_->zul_invoke("twice", Zul::OperationMode::Normal, Zul::ByteSeq(40 * 1024), out);
        FAIL() << "no failure";
    } catch (const Zul::UnknownLocalException& ex) {
        EXPECT_NE(ex.unknown.find("MemoryLimitException"), std::string::npos) << ex;
    }
}

// A client of a peer that validates the connection and then never reads.
class StalledPeerTest : public ::testing::Test {
protected:
    void connect(const Zul::PropertyDict& props) {
        client_ = makeCommunicator(props);
        proxy_ = client_->stringToProxy("t @ tcp://127.0.0.1:" + std::to_string(listener_.port()));
        peer_ = std::thread([this] {
            peerSocket_ = listener_.accept();
            peerSocket_.sendAll(validateFrame());
            accepted_ = true;
        });
        proxy_->zul_oneway()->zul_ping();
        peer_.join();
    }
    void TearDown() override {
        if (client_) client_->destroy();
    }
    // Oneways of 8 KiB until one fails (bounded).
    template <typename F>
    void floodUntilFailure(F&& onFailure) {
        if (!oneway_) oneway_ = proxy_->zul_oneway();
        Zul::ObjectPrx oneway = oneway_;
        Zul::ByteSeq out;
        const Zul::ByteSeq chunk(8 * 1024, 1);
        for (int k = 0; k < 20000; ++k) {
            try {
                oneway->zul_invoke("x", Zul::OperationMode::Normal, chunk, out);
            } catch (const Zul::LocalException& ex) {
                onFailure(ex);
                return;
            }
        }
        ADD_FAILURE() << "the buffer never filled";
    }

    RawListener listener_;
    RawSocket peerSocket_;
    std::atomic<bool> accepted_{false};
    std::thread peer_;
    Zul::CommunicatorPtr client_;
    Zul::ObjectPrx proxy_;
    Zul::ObjectPrx oneway_;
};

TEST_F(StalledPeerTest, TwowayTimesOutAndFailFastPolicyRefusesAtOnce) {
    connect({{"Zul.MessageSizeMax", "16"},
             {"Zul.Connection.BufferMax", "64"},
             {"Zul.Connection.FullBufferPolicy", "fail"},
             {"Zul.Connection.WriteTimeout", "600000"}});
    EXPECT_THROW(proxy_->zul_timeout(100)->zul_ping(), Zul::TimeoutException);
    floodUntilFailure([](const Zul::LocalException& ex) {
        auto* s = dynamic_cast<const Zul::SocketException*>(&ex);
        ASSERT_NE(s, nullptr) << ex;
        EXPECT_EQ(s->error, ENOBUFS);
    });
    // The communicator's flush neither waits nor fails: a batch that does
    // not fit stays queued for a later flush, and the batched invocation
    // that would need to send it first is refused at once.
    Zul::ByteSeq out;
    Zul::ObjectPrx batch = proxy_->zul_batchOneway();
    bool refused = false;
    for (int k = 0; k < 4000 && !refused; ++k) {
        try {
            batch->zul_invoke("x", Zul::OperationMode::Normal, Zul::ByteSeq(8 * 1024, 2), out);
        } catch (const Zul::SocketException& ex) {
            EXPECT_EQ(ex.error, ENOBUFS);
            refused = true;
        }
        EXPECT_NO_THROW(client_->flushBatchRequests());
    }
    EXPECT_TRUE(refused);
}

TEST_F(StalledPeerTest, NeverWaitingSendsAndAsynchronousPingsIgnoreTheWaitPolicy) {
    // The middleware's default policy waits on a full buffer; these never do.
    connect({{"Zul.Connection.BufferMax", "64"}, {"Zul.Connection.WriteTimeout", "600000"}});

    // The ping gets no answer: its callback reports the timeout.
    std::mutex mutex;
    std::condition_variable cond;
    std::exception_ptr pingFailure;
    bool pinged = false;
    proxy_->zul_timeout(100)->zul_pingAsync([&](std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        pingFailure = failure;
        pinged = true;
        cond.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(10), [&] { return pinged; }));
    }
    EXPECT_THROW(std::rethrow_exception(pingFailure), Zul::TimeoutException);

    // Oneways until the buffer is full: the send that does not fit is
    // refused at once and its callback kept.
    Zul::ObjectPrx oneway = proxy_->zul_oneway();
    const Zul::ByteSeq chunk(8 * 1024, 1);
    std::atomic<int> spaceCalls{0};
    bool refused = false;
    for (int k = 0; k < 20000 && !refused; ++k) {
        refused = !oneway->zul_trySend("x", Zul::OperationMode::Normal, chunk, {}, [&] { ++spaceCalls; });
    }
    ASSERT_TRUE(refused) << "the buffer never filled";
    EXPECT_EQ(spaceCalls.load(), 0);
    EXPECT_THROW(proxy_->zul_trySend("x", Zul::OperationMode::Normal, chunk, {}, nullptr),
                 Zul::FeatureNotSupportedException);

    // The peer reads again: the callback comes once the buffer has room.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> sink(64 * 1024);
        while (!stop) {
            if (::recv(peerSocket_.fd(), sink.data(), sink.size(), MSG_DONTWAIT) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    for (int k = 0; k < 10000 && spaceCalls == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    reader.join();
    EXPECT_EQ(spaceCalls.load(), 1);
    EXPECT_TRUE(oneway->zul_trySend("x", Zul::OperationMode::Normal, chunk, {}, nullptr));
}

TEST(ManyConnectionsTest, ThousandsOfConnectionsAreServedByTheBoundedPools) {
    auto server = makeCommunicator(
        {{"Many.Dispatch", "pool"}, {"Zul.ThreadPool.IO.Size", "2"}, {"Zul.ThreadPool.Dispatch.Size", "2"}});
    CommunicatorGuard guard(server);
    auto adapter = server->createObjectAdapterWithEndpoints("Many", "tcp://127.0.0.1:0");
    adapter->add(new RecordingServant, Zul::stringToIdentity("test"));
    adapter->activate();
    const std::string eps = adapter->getEndpoints();
    const int port = std::stoi(eps.substr(eps.rfind(':') + 1));
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    const std::size_t before = threads();

    constexpr int kConnections = 3000;
    std::vector<RawSocket> sockets;
    for (int k = 0; k < kConnections; ++k) {
        sockets.push_back(RawSocket::connectTo(port));
        sockets.back().readExactly(14);
    }
    // A twoway "echo" on each, then every reply.
    Zul::ByteSeq request = {'Z', 'u', 'l', 'P', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    const Zul::ByteSeq body = {1, 0, 0, 0, 4, 't', 'e', 's', 't', 0, 0, 4, 'e', 'c', 'h', 'o', 0, 0, 6, 0, 0, 0, 1, 0};
    request.insert(request.end(), body.begin(), body.end());
    request[10] = static_cast<Zul::Byte>(request.size());
    for (auto& s : sockets) s.sendAll(request);
    for (auto& s : sockets) {
        const Zul::ByteSeq reply = s.readExactly(14 + 4 + 1 + 6);
        ASSERT_EQ(reply[18], 0);
    }
    EXPECT_EQ(threads(), before);  // no thread per connection
}

TEST_F(StalledPeerTest, WriteDeadlineClosesTheConnectionAndFailsWhoWaits) {
    connect({{"Zul.MessageSizeMax", "16"}, {"Zul.Connection.BufferMax", "64"}, {"Zul.Connection.WriteTimeout", "300"}});
    // Policy "wait": the invocation that finds the buffer full waits until
    // the deadline closes the connection, then fails with a timeout.
    const auto start = std::chrono::steady_clock::now();
    floodUntilFailure([](const Zul::LocalException& ex) {
        EXPECT_NE(dynamic_cast<const Zul::ConnectionTimeoutException*>(&ex), nullptr) << ex;
    });
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // The next invocation through it fails too: earlier oneways were lost
    // with it.
    Zul::ByteSeq out;
    EXPECT_THROW(oneway_->zul_invoke("x", Zul::OperationMode::Normal, {}, out), Zul::ConnectionTimeoutException);
    EXPECT_TRUE(peerSocket_.waitForClose());
}

TEST(RetryTest, IdempotentCallIsRetriedAfterTheServerRestarts) {
    auto server = makeCommunicator();
    auto adapter = server->createObjectAdapterWithEndpoints("R", "tcp://127.0.0.1:0");
    adapter->add(new Zul::Object, Zul::stringToIdentity("o"));
    adapter->activate();
    const std::string endpoints = adapter->getEndpoints();
    auto client = makeCommunicator({{"Zul.RetryIntervals", "0 50 100"}});
    CommunicatorGuard clientGuard(client);
    Zul::ObjectPrx prx = client->stringToProxy("o @ " + endpoints);
    EXPECT_TRUE(prx->zul_isA("::Zul::Object"));

    server->destroy();
    server = makeCommunicator();
    CommunicatorGuard serverGuard(server);
    adapter = server->createObjectAdapterWithEndpoints("R", endpoints);
    adapter->add(new Zul::Object, Zul::stringToIdentity("o"));
    adapter->activate();
    EXPECT_TRUE(prx->zul_isA("::Zul::Object"));  // the old connection is gone; retried on a new one
}

// One frame read from a raw peer: its message type and body.
struct RawFrame {
    Zul::Byte type = 0;
    Zul::ByteSeq body;
};

RawFrame readFrame(RawSocket& socket, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const Zul::ByteSeq header = socket.readExactly(14, timeout);
    std::int32_t size;
    std::memcpy(&size, header.data() + 10, 4);
    RawFrame f;
    f.type = header[8];
    if (size > 14) f.body = socket.readExactly(static_cast<std::size_t>(size) - 14, timeout);
    return f;
}

// The operation of a Request frame's body.
std::string operationOf(const Zul::ByteSeq& body) {
    std::size_t at = 4;                                 // request id
    for (int k = 0; k < 3; ++k) at += 1 + body.at(at);  // name, category, facet (short strings)
    return std::string(body.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       body.begin() + static_cast<std::ptrdiff_t>(at + 1 + body.at(at)));
}

// A request encoded apart from its target (the service's way of sending one
// event to many subscribers) leaves byte for byte as the same request
// marshalled for its proxy, on its own and in a batch, with a context and
// with an identity, a category and a facet to encode.
TEST(EncodedRequest, TravelsExactlyAsTheMarshalledRequest) {
    RawListener listener;
    std::vector<RawFrame> frames;
    std::thread peer([&] {
        RawSocket socket = listener.accept();
        socket.sendAll(validateFrame());
        for (int k = 0; k < 3; ++k) frames.push_back(readFrame(socket));
    });
    Zul::InitOptions data;
    data.properties = Zul::createProperties();
    Zul::CommunicatorPtr client = Zul::initialize(data);
    const Zul::ObjectPrx target =
        client->stringToProxy("cat/name @ tcp://127.0.0.1:" + std::to_string(listener.port()))->zul_facet("facet");
    const Zul::ByteSeq params{1, 2, 3, 4, 5};
    const Zul::Context ctx{{"cost", "7"}, {"k", "v"}};
    Zul::ByteSeq head;
    Zul::encodeRequestHead(head, "tick", Zul::OperationMode::Idempotent, ctx);
    EXPECT_EQ(head.size(), Zul::encodedRequestHeadSize("tick", ctx));
    for (const Zul::ObjectPrx& prx : {target->zul_oneway(), target->zul_batchOneway()}) {
        EXPECT_TRUE(prx->zul_trySend("tick", Zul::OperationMode::Idempotent, params, ctx, nullptr));
        EXPECT_TRUE(prx->zul_trySend(Zul::EncodedRequest{head, params}, nullptr));
    }
    target->zul_batchOneway()->zul_flushBatchRequests();
    peer.join();
    client->destroy();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, 0);
    EXPECT_EQ(frames[0].body, frames[1].body);
    ASSERT_EQ(frames[2].type, 1);
    // A batch: the count, then the two requests one after the other.
    ASSERT_EQ(frames[2].body.size() % 2, 0u);
    const std::size_t half = (frames[2].body.size() - 4) / 2;
    const Zul::ByteSeq first(frames[2].body.begin() + 4,
                             frames[2].body.begin() + 4 + static_cast<std::ptrdiff_t>(half));
    const Zul::ByteSeq second(frames[2].body.begin() + 4 + static_cast<std::ptrdiff_t>(half), frames[2].body.end());
    EXPECT_EQ(first, second);
    // A oneway request is its request id 0 and the batched request's bytes.
    EXPECT_EQ(Zul::ByteSeq(frames[0].body.begin() + 4, frames[0].body.end()), first);
}

constexpr Zul::Byte kHeartbeat = 5;

// A client of a peer that takes the connection and, unless the test says
// otherwise, never answers.
class SilentPeerTest : public ::testing::Test {
protected:
    void startClient(Zul::PropertyDict props) {
        props.emplace("Zul.RetryIntervals", "-1");
        Zul::InitOptions data;
        data.properties = Zul::createProperties();
        for (const auto& [k, v] : props) data.properties->setProperty(k, v);
        logger_ = new CapturingLogger;
        data.logger = logger_;
        client_ = Zul::initialize(data);
        proxy_ = client_->stringToProxy("t @ tcp://127.0.0.1:" + std::to_string(listener_.port()));
    }
    void TearDown() override {
        if (peer_.joinable()) peer_.join();
        if (client_) client_->destroy();
    }

    RawListener listener_;
    RawSocket peerSocket_;
    std::thread peer_;
    ZulUtil::Handle<CapturingLogger> logger_;
    Zul::CommunicatorPtr client_;
    Zul::ObjectPrx proxy_;
};

TEST_F(SilentPeerTest, APeerThatStopsAnsweringIsClosedAfterTheMissedHeartbeats) {
    startClient({{"Zul.Connection.HeartbeatInterval", "100"}, {"Zul.Connection.HeartbeatMissed", "3"}});
    std::vector<Zul::Byte> types;
    peer_ = std::thread([this, &types] {
        peerSocket_ = listener_.accept();
        peerSocket_.sendAll(validateFrame());
        try {
            for (int k = 0; k < 1000; ++k) types.push_back(readFrame(peerSocket_).type);
        } catch (const std::exception&) {
            // The client closed: what it sent is read.
        }
    });
    // A twoway call without a timeout: only the heartbeats end its wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(proxy_->zul_ping(), Zul::ConnectionTimeoutException);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
    peer_.join();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), 0);  // the ping
    EXPECT_GE(std::count(types.begin(), types.end(), kHeartbeat), 1);
    const auto warnings = logger_->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Zul.Connection.HeartbeatMissed"), std::string::npos) << warnings[0];
}

TEST_F(SilentPeerTest, APeerBusyReadingAFloodIsNotTakenForDead) {
    // The peer never answers a heartbeat, but it reads what it is sent,
    // slowly: the connection stays while the flood lasts.
    startClient({{"Zul.Connection.HeartbeatInterval", "50"}, {"Zul.Connection.HeartbeatMissed", "3"}});
    std::atomic<bool> done{false};
    peer_ = std::thread([this, &done] {
        peerSocket_ = listener_.accept();
        peerSocket_.sendAll(validateFrame());
        std::vector<char> sink(32 * 1024);
        while (!done) {
            (void)::recv(peerSocket_.fd(), sink.data(), sink.size(), MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Zul::ObjectPrx oneway = proxy_->zul_oneway();
    const Zul::ByteSeq chunk(8 * 1024, 1);
    Zul::ByteSeq out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int sent = 0;
    EXPECT_NO_THROW({
        while (std::chrono::steady_clock::now() < end && sent < 100000) {
            oneway->zul_invoke("x", Zul::OperationMode::Normal, chunk, out);
            ++sent;
        }
    });
    done = true;
    EXPECT_GT(sent, 100);
    EXPECT_TRUE(logger_->warnings().empty()) << logger_->warnings().front();
}

TEST_F(SilentPeerTest, WithoutHeartbeatsASilentPeerOnlyTimesCallsOut) {
    startClient({{"Zul.Connection.HeartbeatInterval", "0"}});
    peer_ = std::thread([this] {
        peerSocket_ = listener_.accept();
        peerSocket_.sendAll(validateFrame());
    });
    EXPECT_THROW(proxy_->zul_timeout(600)->zul_ping(), Zul::TimeoutException);
    peer_.join();
    EXPECT_EQ(readFrame(peerSocket_).type, 0);  // the ping, and nothing after it
    EXPECT_THROW(peerSocket_.readExactly(1, std::chrono::milliseconds(100)), std::runtime_error);
    EXPECT_TRUE(logger_->warnings().empty());
}

TEST_F(SilentPeerTest, TimedOutRequestsThatHadNotLeftAreNeverSent) {
    startClient({});
    peer_ = std::thread([this] { peerSocket_ = listener_.accept(); });
    // The peer does not validate the connection: everything waits in the
    // outgoing buffer, a oneway first, then two twoway calls that time out.
    Zul::ByteSeq out;
    proxy_->zul_oneway()->zul_invoke("before", Zul::OperationMode::Normal, {}, out);
    peer_.join();
    std::thread second([this] {
        Zul::ByteSeq o;
        EXPECT_THROW(proxy_->zul_timeout(300)->zul_invoke("late2", Zul::OperationMode::Normal, {}, o),
                     Zul::TimeoutException);
    });
    EXPECT_THROW(proxy_->zul_timeout(150)->zul_invoke("late1", Zul::OperationMode::Normal, {}, out),
                 Zul::TimeoutException);
    second.join();
    peerSocket_.sendAll(validateFrame());
    proxy_->zul_oneway()->zul_invoke("after", Zul::OperationMode::Normal, {}, out);
    std::vector<std::string> operations;
    while (operations.size() < 2) {
        const RawFrame f = readFrame(peerSocket_);
        if (f.type == 0) operations.push_back(operationOf(f.body));
    }
    EXPECT_EQ(operations, (std::vector<std::string>{"before", "after"}));
}

TEST_F(FaultTest, AServerAnswersHeartbeatsAndAnAnsweredClientKeepsItsConnection) {
    startServer({{"Zul.Trace.Network", "1"}});
    RawSocket raw = RawSocket::connectTo(port_);
    ASSERT_EQ(readFrame(raw).type, 3);
    raw.sendAll(frame(kHeartbeat, {}));
    EXPECT_EQ(readFrame(raw).type, kHeartbeat);
    raw.sendAll(frame(kHeartbeat, {1}));
    EXPECT_TRUE(raw.waitForClose()) << "a heartbeat with a body breaks the protocol";

    // Generous for a loaded machine: half a second without an answer.
    startClient({{"Zul.Connection.HeartbeatInterval", "100"}, {"Zul.Connection.HeartbeatMissed", "5"}});
    proxy_->zul_ping();
    // An idle client reads nothing but the answers to its heartbeats, one
    // an interval. Twelve of them span more than the five silent intervals
    // after which a client that had none would have closed.
    const std::int64_t before = Zul::runtimeStats(client_).messagesIn;
    EXPECT_TRUE(waitUntil([&] { return Zul::runtimeStats(client_).messagesIn >= before + 12; }))
        << Zul::runtimeStats(client_).messagesIn - before << " heartbeats answered";
    proxy_->zul_ping();
    EXPECT_EQ(logger_->tracesStartingWith("accepted"), 2u);  // the raw socket's and the client's one
    EXPECT_EQ(Zul::runtimeStats(client_).connectionsTotal, 1);
}

namespace {
// The descriptor of this process' socket whose peer is 127.0.0.1:`peerPort`
// (the server's end of a connection that `peerPort` made), or -1.
int socketWithPeerPort(int peerPort) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == peerPort) {
            return fd;
        }
    }
    return -1;
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}
}  // namespace

TEST_F(FaultTest, AnAcceptedConnectionHasTheSystemProbeASilentClient) {
    // A vanished client sends nothing, not even an end of stream: the
    // server's end has the system's keepalive probe it (KeepAlive seconds
    // of silence, three probes a third of that apart), or not at all with 0.
    struct Case {
        const char* keepAlive;
        int on, idle, interval, probes;
    };
    for (const Case& c :
         {Case{nullptr, 1, 10, 3, 3}, Case{"6", 1, 6, 2, 3}, Case{"2", 1, 2, 1, 3}, Case{"0", 0, -1, -1, -1}}) {
        SCOPED_TRACE(c.keepAlive ? c.keepAlive : "default");
        if (server_) server_->destroy();
        if (c.keepAlive) {
            startServer({{"Zul.Connection.KeepAlive", c.keepAlive}});
        } else {
            startServer({});
        }
        RawSocket raw = RawSocket::connectTo(port_);
        ASSERT_EQ(readFrame(raw).type, 3);  // validated: the server set its socket up
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ASSERT_EQ(::getsockname(raw.fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
        const int fd = socketWithPeerPort(ntohs(local.sin_port));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), c.on);
        if (c.on == 1) {
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.probes);
        }
    }
    EXPECT_THROW(makeCommunicator({{"Zul.Connection.KeepAlive", "-1"}}), Zul::InitializationException);
}

namespace {
// The sockets (by inode) of this network namespace that are connecting to
// 127.0.0.1:`port` and still wait for the answer to their SYN.
std::set<std::string> socketsConnectingTo(int port) {
    std::set<std::string> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = remote.find(':');
        if (state != "02" || colon == std::string::npos) continue;  // 02: SYN_SENT
        if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) sockets.insert(inode);
    }
    return sockets;
}
}  // namespace

TEST(ConnectTest, AConnectLeftUnansweredStartsAgainEveryHeartbeatInterval) {
    // A listener whose accept queue is full drops the SYNs of new connects.
    RawListener listener(0);
    RawSocket queued = RawSocket::connectTo(listener.port());
    auto client = makeCommunicator({{"Zul.Connection.HeartbeatInterval", "100"}});
    CommunicatorGuard guard(client);
    client->stringToProxy("t @ tcp://127.0.0.1:" + std::to_string(listener.port()))->zul_oneway()->zul_ping();
    // The system retransmits a SYN from the socket that sent it; a connect
    // started again is a socket of its own. Three of them, where the system
    // would still wait for its first retransmission (after 1 s).
    std::set<std::string> seen;
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::set<std::string> now = socketsConnectingTo(listener.port());
            seen.insert(now.begin(), now.end());
            return seen.size() >= 3;
        },
        std::chrono::seconds(10)))
        << seen.size() << " connecting sockets seen";
    // Once there is room, the connect under way gets through.
    RawSocket first = listener.accept();
    EXPECT_NO_THROW(listener.accept(std::chrono::seconds(5)));
}

}  // namespace

namespace {

Zul::CommunicatorPtr communicatorWithLogger(const Zul::PropertyDict& props, const Zul::LoggerPtr& logger) {
    Zul::InitOptions data;
    data.properties = Zul::createProperties();
    for (const auto& [k, v] : props) data.properties->setProperty(k, v);
    data.logger = logger;
    return Zul::initialize(data);
}

}  // namespace

TEST_F(FaultTest, DestroyRightAfterOnewayCallsSendsThemOnAConnectionStillBeingMade) {
    startServer({});
    // A short-lived client: its first calls queue while its connection is
    // made, and it is destroyed at once.
    constexpr int kRounds = 5;
    constexpr int kCalls = 10;
    for (int round = 0; round < kRounds; ++round) {
        ZulUtil::Handle<CapturingLogger> logger = new CapturingLogger;
        auto client = communicatorWithLogger({}, logger);
        auto oneway = client->stringToProxy("test @ " + endpoints_)->zul_oneway();
        Zul::ByteSeq out;
        for (int k = 0; k < kCalls; ++k) oneway->zul_invoke("tick", Zul::OperationMode::Normal, {}, out);
        client->destroy();
        EXPECT_TRUE(logger->warnings().empty()) << logger->warnings().front();
    }
    EXPECT_TRUE(waitUntil([&] { return servant_->count() == kRounds * kCalls; }))
        << servant_->count() << " of " << kRounds * kCalls;
}

TEST(CommunicatorDestroyTest, WhatCannotBeSentWithinTheCloseTimeoutIsReported) {
    // A server that accepts but never validates its connections.
    RawListener silent;
    ZulUtil::Handle<CapturingLogger> logger = new CapturingLogger;
    auto client = communicatorWithLogger({{"Zul.Connection.CloseTimeout", "200"}}, logger);
    auto oneway = client->stringToProxy("test @ tcp://127.0.0.1:" + std::to_string(silent.port()))->zul_oneway();
    Zul::ByteSeq out;
    for (int k = 0; k < 3; ++k) oneway->zul_invoke("tick", Zul::OperationMode::Normal, {}, out);
    RawSocket peer = silent.accept();

    const auto started = std::chrono::steady_clock::now();
    client->destroy();
    // Bounded by the close timeout, not by the peer (generous for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const auto warnings = logger->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("3 oneway or batched requests (", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(" bytes) to tcp://127.0.0.1:" + std::to_string(silent.port()) +
                               " not sent: the communicator was destroyed before they could be sent "
                               "within Zul.Connection.CloseTimeout (200 ms)"),
              std::string::npos)
        << warnings[0];
    // The same count for the program, which learns what it handed over and
    // what never left.
    EXPECT_EQ(Zul::runtimeStats(client).onewaysUnsent, 3);
}
