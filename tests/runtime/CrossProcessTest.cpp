// The runtime between two processes: a client here, the test server as a
// child process, over loopback TCP and UDP.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "runtime/RawSocket.h"
#include "runtime/RuntimeFixture.h"
#include "support/ChildProcess.h"

using namespace RuntimeTest;

namespace {

// The initialiser runs during static initialisation, so the factory is in place when
// raiseUserException() in FailuresCrossAsTheirKinds has to turn the bytes of a reply into a
// TestError.
const bool registered = [] {
    Zul::registerUserExceptionFactory("::RuntimeTest::TestError", [] { return std::make_unique<TestError>(); });
    return true;
}();

// The process id in the name keeps test programs that run at the same time out of each other's
// logs. Every call in one process gives the same path.
std::filesystem::path logDir() {
    return std::filesystem::temp_directory_path() / ("zul-runtime-" + std::to_string(::getpid()));
}

// The servers' logs are kept only when a test failed.
class LogCleaner : public ::testing::Environment {
public:
    // Runs once, after the last test, so Passed() speaks for the whole run.
    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->Passed()) {
            std::error_code ignored;
            // The overload with an error code does not throw, so a directory that cannot be
            // removed does not disturb the end of the run.
            std::filesystem::remove_all(logDir(), ignored);
        }
    }
};
::testing::Environment* const logCleaner = ::testing::AddGlobalTestEnvironment(new LogCleaner);

// One test server process.
class ServerProcess {
public:
    // Returns only when the child has reported that it is ready, and throws with the child's
    // output otherwise. The ports come from that report, not from the argument, so a caller may
    // pass 0 and ask tcpPort() afterwards.
    explicit ServerProcess(int port = 0, const std::string& name = "server", std::vector<std::string> extra = {}) {
        const auto dir = logDir();
        std::filesystem::create_directories(dir);
        CorvaneTestSupport::ProcessOptions options;
        options.argv = {ZUL_TEST_SERVER, "--port=" + std::to_string(port)};
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        options.workDir = dir;
        options.capture = CorvaneTestSupport::Capture::LogFile;
        // The counter is shared by all names and keeps a restarted server from writing to an
        // earlier log: "server-0.log", then "restarted-1.log".
        options.logFile = dir / (name + "-" + std::to_string(counter_++) + ".log");
        process_ = std::make_unique<CorvaneTestSupport::ChildProcess>(options);
        if (!process_->waitForOutput("ready", std::chrono::seconds(20))) {
            throw std::runtime_error("the test server did not start: " + process_->output());
        }
        std::smatch m;
        // The match results point into this string, so it has to be a named variable that outlives
        // the reading of m[1] and m[2]. "ready tcp=41000 udp=41001" gives 41000 and 41001.
        const std::string out = process_->output();
        if (!std::regex_search(out, m, std::regex("ready tcp=(\\d+) udp=(\\d+)"))) {
            throw std::runtime_error("unexpected test server output: " + out);
        }
        tcpPort_ = std::stoi(m[1]);
        udpPort_ = std::stoi(m[2]);
    }
    int tcpPort() const { return tcpPort_; }
    int udpPort() const { return udpPort_; }
    std::string endpoints() const {
        return "tcp://127.0.0.1:" + std::to_string(tcpPort_) + ", udp://127.0.0.1:" + std::to_string(udpPort_);
    }
    CorvaneTestSupport::ChildProcess& process() { return *process_; }

private:
    static inline int counter_ = 0;
    std::unique_ptr<CorvaneTestSupport::ChildProcess> process_;
    int tcpPort_ = 0;
    int udpPort_ = 0;
};

// Asks over a twoway proxy, whatever mode `prx` has, because the numbers come in the reply. A
// reply that is not exactly 8 bytes long gives {-1, -1}, which matches no count the tests wait
// for. Those tests poll for exact counts, so they rely on "stats" requests not being counted
// themselves.
std::pair<std::int32_t, std::int32_t> stats(const Zul::ObjectPrx& prx) {
    Zul::ByteSeq out;
    prx->zul_twoway()->zul_invoke("stats", Zul::OperationMode::Nonmutating, {}, out);
    std::int32_t v[2] = {-1, -1};
    if (out.size() == 8) std::memcpy(v, out.data(), 8);
    return {v[0], v[1]};
}

// Copies the number in the host's byte order, as stats() does when reading; both processes run on
// the same machine.
Zul::ByteSeq seqBytes(std::int32_t n) {
    Zul::ByteSeq b(4);
    std::memcpy(b.data(), &n, 4);
    return b;
}

class CrossProcessTest : public ::testing::Test {
protected:
    // Each test gets a server process of its own, so its counts start at zero.
    // OnewaysKeepTheirOrder compares with an absolute count and needs that.
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>();
        client_ = makeCommunicator({{"Zul.RetryIntervals", "0 100 200 400"}});
        proxy_ = client_->stringToProxy("test @ " + server_->endpoints());
    }
    void TearDown() override { client_->destroy(); }

    // Declared first and so destroyed last: the server still runs while TearDown() destroys the
    // communicator.
    std::unique_ptr<ServerProcess> server_;
    Zul::CommunicatorPtr client_;
    Zul::ObjectPrx proxy_;
};

TEST_F(CrossProcessTest, EveryDeliveryFormReachesTheServer) {
    Zul::ByteSeq out;
    ASSERT_TRUE(proxy_->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("abc"), out));
    EXPECT_EQ(out, bytesOf("abc"));
    struct Form {
        const char* name;
        Zul::ObjectPrx prx;
        int count;
    };
    const std::vector<Form> forms = {
        {"oneway", proxy_->zul_oneway(), 10},
        {"batch-oneway", proxy_->zul_batchOneway(), 10},
        {"datagram", proxy_->zul_datagram(), 10},
        {"batch-datagram", proxy_->zul_batchDatagram(), 10},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        // Taken anew for each form, so that the echo above and the forms before it do not matter.
        // From a count of 11, the next form waits for 21.
        const std::int32_t before = stats(proxy_).first;
        for (int k = 0; k < f.count; ++k) f.prx->zul_invoke("echo", Zul::OperationMode::Normal, {}, out);
        f.prx->zul_flushBatchRequests();
        // Datagrams may be lost in principle; on loopback they are not.
        EXPECT_TRUE(waitUntil([&] { return stats(proxy_).first == before + f.count; })) << stats(proxy_).first;
    }
}

TEST_F(CrossProcessTest, ContextsArriveWhole) {
    // The value of "bin" needs its explicit length of 3; without it the string would end at the
    // leading zero byte and be empty.
    const Zul::Context ctx = {
        {"cost", "7"}, {"long", std::string(1000, 'x')}, {"", ""}, {"bin", std::string("\0\1\2", 3)}};
    Zul::ByteSeq out;
    ASSERT_TRUE(proxy_->zul_invoke("ctx", Zul::OperationMode::Normal, {}, out, ctx));
    Zul::MarshalStream is(client_->instance());
    is.bytes() = out;
    Zul::Context got;
    is.read(got);
    EXPECT_EQ(got, ctx);
}

TEST_F(CrossProcessTest, FailuresCrossAsTheirKinds) {
    Zul::ByteSeq out;
    // A user exception does not throw here: the call returns false and leaves the encoded
    // exception in `out`, from which the stream raises it. The failures further down are thrown by
    // the call itself.
    EXPECT_FALSE(proxy_->zul_invoke("fail:user", Zul::OperationMode::Normal, {}, out));
    Zul::MarshalStream is(client_->instance());
    is.bytes() = out;
    EXPECT_THROW(is.raiseUserException(), TestError);
    EXPECT_THROW(proxy_->zul_invoke("fail:local", Zul::OperationMode::Normal, {}, out), Zul::UnknownLocalException);
    EXPECT_THROW(proxy_->zul_invoke("fail:std", Zul::OperationMode::Normal, {}, out), Zul::UnknownException);
    EXPECT_THROW(proxy_->zul_identity(Zul::stringToIdentity("none"))->zul_ping(), Zul::ObjectNotExistException);
    EXPECT_THROW(proxy_->zul_facet("f")->zul_ping(), Zul::FacetNotExistException);
}

TEST_F(CrossProcessTest, OnewaysKeepTheirOrder) {
    Zul::ObjectPrx oneway = proxy_->zul_oneway();
    Zul::ByteSeq out;
    constexpr int kCount = 50000;
    for (int k = 0; k < kCount; ++k) oneway->zul_invoke("seq", Zul::OperationMode::Normal, seqBytes(k), out);
    // A oneway call returns without waiting for its dispatch, so the second number means something
    // only once all 50,000 requests have been counted.
    ASSERT_TRUE(waitUntil([&] { return stats(proxy_).first == kCount; }));
    EXPECT_EQ(stats(proxy_).second, 0);
}

TEST_F(CrossProcessTest, MalformedFramesLeaveTheProcessServing) {
    for (const Zul::ByteSeq& junk :
         {Zul::ByteSeq{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
          Zul::ByteSeq{'Z', 'u', 'l', 'P', 1, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 9, 9},
          Zul::ByteSeq{'Z', 'u', 'l', 'P', 1, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f}}) {
        RawSocket s = RawSocket::connectTo(server_->tcpPort());
        // The server speaks first on a new connection; its 14 bytes are taken before the junk goes
        // out.
        s.readExactly(14);
        s.sendAll(junk);
        EXPECT_TRUE(s.waitForClose());
    }
    // A crash would close the sockets too, so the closes above prove little until the process is
    // seen running and answering.
    EXPECT_TRUE(server_->process().running());
    EXPECT_NO_THROW(proxy_->zul_ping());
}

TEST_F(CrossProcessTest, IdempotentCallIsRetriedAcrossARestartNonIdempotentIsNot) {
    // Kept because server_ is replaced below. The restarted servers must listen on the same port,
    // since the endpoints in proxy_ stay as SetUp() made them.
    const int port = server_->tcpPort();
    Zul::ByteSeq out;
    ASSERT_TRUE(proxy_->zul_invoke("echo", Zul::OperationMode::Idempotent, {}, out));

    // The server dies while it holds a Normal request: the call may have
    // had its effect, so it fails instead of being sent again.
    EXPECT_THROW(proxy_->zul_invoke("exit", Zul::OperationMode::Normal, {}, out), Zul::ConnectionLostException);
    // The new ServerProcess is constructed before the assignment destroys the old one, so the old
    // process has to give up the port first.
    server_->process().kill();
    server_ = std::make_unique<ServerProcess>(port, "restarted");
    // This call also opens the connection that the next kill breaks.
    EXPECT_EQ(stats(proxy_).first, 0);  // nothing was repeated

    // Kill it again behind an open connection: an idempotent call finds the
    // connection dead and goes through on a new one.
    server_->process().kill();
    server_ = std::make_unique<ServerProcess>(port, "restarted-again");
    ASSERT_TRUE(proxy_->zul_invoke("echo", Zul::OperationMode::Idempotent, bytesOf("again"), out));
    EXPECT_EQ(out, bytesOf("again"));
}

// CPU seconds (user and system) the process has used so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field, the program's name in parentheses, may itself contain spaces or
    // parentheses. Searching for the last ')' and skipping two characters lands on field 3, where
    // the loop starts counting.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> f; ++k) {
        if (k == 14) utime = std::stol(f);
        if (k == 15) stime = std::stol(f);
    }
    // Both fields are in clock ticks: with 100 ticks a second, 120 user and 30 system ticks make
    // 1.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(AcceptorTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
#ifdef ZUL_TEST_UNDER_UBSAN
    // The undefined-behaviour sanitizer's checks of virtual calls need free
    // descriptors themselves; out of them they report falsely and stop the
    // server.
    GTEST_SKIP() << "needs a build without the undefined-behaviour sanitizer";
#endif
    ServerProcess server(0, "fd-limit", {"--fd-limit=64", "--Zul.Warn.Interval=100"});
    std::vector<RawSocket> sockets;
    // The kernel completes connections up to the backlog without an accept, so connecting can go
    // on past the server's 64 descriptors. The vector keeps the sockets open and the server short
    // of descriptors.
    for (int k = 0; k < 120; ++k) sockets.push_back(RawSocket::connectTo(server.tcpPort()));
    // The backlog holds what cannot be accepted; the acceptor must not spin on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = cpuSeconds(server.process().pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = cpuSeconds(server.process().pid()) - before;
    // A thread that spins would use about a whole second of CPU time in this interval.
    EXPECT_LT(used, 0.5) << "CPU seconds used in one second";
    // Shows that the limit was really reached; without it, low CPU use could just mean that the
    // server had descriptors left.
    EXPECT_NE(server.process().output().find("pausing before the next attempt"), std::string::npos);

    sockets.clear();  // descriptors come back: accepting resumes
    auto client = makeCommunicator();
    CommunicatorGuard guard(client);
    EXPECT_NO_THROW(client->stringToProxy("test @ tcp://127.0.0.1:" + std::to_string(server.tcpPort()))->zul_ping());
}

}  // namespace
