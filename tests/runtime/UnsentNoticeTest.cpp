// What a closed connection tells the senders of the oneway and batched
// requests it never wrote: how many of each sender's, and why.
#include <Zul/RuntimeStats.h>
#include <Zul/UnsentNotice.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/RawSocket.h"
#include "runtime/RuntimeFixture.h"
#include "support/ClosedPort.h"
#include "support/ListeningPort.h"
#include "support/Polling.h"

using namespace RuntimeTest;

namespace {

// Counts what it is told; any thread.
class CountingNotice : public Zul::UnsentNotice {
public:
    void unsent(std::int64_t requests, const Zul::LocalException& reason) noexcept override {
        std::lock_guard lock(mutex_);
        requests_ += requests;
        ++calls_;
        reason_ = reason.message();
        refused_ = dynamic_cast<const Zul::ConnectionRefusedException*>(&reason) != nullptr;
    }
    std::int64_t requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::string reason() const {
        std::lock_guard lock(mutex_);
        return reason_;
    }
    bool refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

private:
    mutable std::mutex mutex_;
    std::int64_t requests_ = 0;
    int calls_ = 0;
    std::string reason_;
    bool refused_ = false;
};
using CountingNoticePtr = ZulUtil::Handle<CountingNotice>;

// One request of `size` parameter bytes, encoded once.
struct Request {
    explicit Request(std::size_t size) : params(size, 7) {
        Zul::encodeRequestHead(head, "tick", Zul::OperationMode::Idempotent, {});
    }
    Zul::EncodedRequest encoded() const { return Zul::EncodedRequest{head, params}; }
    Zul::ByteSeq head;
    Zul::ByteSeq params;
};

// A connection that is never made within the endpoint's own timeout tells
// its senders so, naming that bound (not Zul.Connection.ConnectTimeout,
// which is far longer here).
TEST(UnsentNoticeTest, AConnectThatTimesOutNamesTheEndpointsBound) {
    CorvaneTestSupport::ListeningPort frozen(CorvaneTestSupport::ListeningPort::Answer::Never);
    Zul::CommunicatorPtr client = makeCommunicator({{"Zul.Connection.ConnectTimeout", "60000"}});
    CommunicatorGuard guard(client);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(frozen.port());
    Zul::ObjectPrx target = client->stringToProxy("t @ " + endpoint + "?timeout=300")->zul_oneway();
    CountingNoticePtr notice = new CountingNotice;
    const Request request(16);
    ASSERT_TRUE(target->zul_trySend(request.encoded(), nullptr, notice.get()));
    ASSERT_TRUE(CorvaneTestSupport::pollUntil([&] { return notice->calls() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(notice->requests(), 1);
    EXPECT_NE(
        notice->reason().find("connecting to " + endpoint + ": no connection within 300 ms (the endpoint's timeout)"),
        std::string::npos)
        << notice->reason();
}

// Handed to a connection that is still being made and is then refused,
// every request is lost: as oneway requests, batched and not flushed, and
// batched and flushed into the outgoing buffer.
TEST(UnsentNoticeTest, ARefusedConnectionTellsOfEveryRequestQueuedWhileItWasMade) {
    struct Case {
        const char* name;
        bool batch;
        bool flush;
    };
    for (const Case& c :
         {Case{"oneway", false, false}, Case{"batch", true, false}, Case{"flushed batch", true, true}}) {
        SCOPED_TRACE(c.name);
        CorvaneTestSupport::ClosedPort closed;
        Zul::CommunicatorPtr client = makeCommunicator();
        Zul::ObjectPrx target = client->stringToProxy("t @ tcp://127.0.0.1:" + std::to_string(closed.port()));
        target = c.batch ? target->zul_batchOneway() : target->zul_oneway();
        const Request request(16);
        CountingNoticePtr notice = new CountingNotice;
        std::int64_t handed = 0;
        for (int k = 0; k < 5; ++k) {
            try {
                handed += target->zul_trySend(request.encoded(), nullptr, notice.get()) ? 1 : 0;
            } catch (const Zul::LocalException&) {
                // Refused already (a request that cannot have left is
                // tried once on a new connection first).
            }
        }
        if (c.flush) {
            try {
                target->zul_flushBatchRequests();
            } catch (const Zul::LocalException&) {
            }
        }
        ASSERT_GT(handed, 0);
        EXPECT_TRUE(waitUntil([&] { return notice->requests() >= handed; }));
        client->destroy();
        EXPECT_EQ(notice->requests(), handed);
        EXPECT_TRUE(notice->refused()) << notice->reason();
        EXPECT_NE(notice->reason().find("127.0.0.1:" + std::to_string(closed.port())), std::string::npos)
            << notice->reason();
    }
}

// A peer that takes the first request and then reads nothing more: of the
// requests two senders handed over in turn, those the connection had not
// written when the communicator's destroy closed it are the last ones, and each
// sender is told once how many of them were its own, as many as the runtime
// counts unsent.
TEST(UnsentNoticeTest, EachSenderIsToldItsShareOfTheRequestsNeverWritten) {
    RawListener listener;
    std::atomic<bool> firstRead{false};
    std::atomic<bool> done{false};
    std::thread peer([&] {
        try {
            RawSocket socket = listener.accept();
            socket.sendAll(validateFrame());
            const Zul::ByteSeq header = socket.readExactly(14);
            std::int32_t size = 0;
            std::memcpy(&size, header.data() + 10, 4);
            socket.readExactly(static_cast<std::size_t>(size) - 14);
            firstRead = true;
            waitUntil([&] { return done.load(); });
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "peer: " << ex.what();
        }
    });
    // The peer ends with the test, however it ends.
    struct Join {
        std::atomic<bool>& done;
        std::thread& peer;
        ~Join() {
            done = true;
            peer.join();
        }
    } join{done, peer};

    Zul::CommunicatorPtr client =
        makeCommunicator({{"Zul.Connection.BufferMax", "256"}, {"Zul.Connection.CloseTimeout", "200"}});
    const Zul::ObjectPrx target =
        client->stringToProxy("t @ tcp://127.0.0.1:" + std::to_string(listener.port()))->zul_oneway();
    CountingNoticePtr a = new CountingNotice;
    CountingNoticePtr b = new CountingNotice;
    std::vector<CountingNotice*> handed;  // in the order handed over

    const Request small(8);
    ASSERT_TRUE(target->zul_trySend(small.encoded(), nullptr, a.get()));
    handed.push_back(a.get());
    ASSERT_TRUE(waitUntil([&] { return firstRead.load(); }));

    // B, B, A, ... until the buffer is full and stays full: the system
    // takes no more, so what the buffer holds stays unwritten.
    const Request large(8 * 1024);
    bool full = false;
    std::atomic<bool> space{true};
    const std::function<void()> onSpace = [&] { space = true; };
    for (int k = 0; k < 20000 && space; ++k) {
        space = false;
        for (; k < 20000 && !full; ++k) {
            CountingNotice* sender = handed.size() % 3 == 0 ? a.get() : b.get();
            full = !target->zul_trySend(large.encoded(), onSpace, sender);
            if (!full) handed.push_back(sender);
        }
        if (full && !waitUntil([&] { return space.load(); }, std::chrono::milliseconds(300))) break;
        full = false;
    }
    ASSERT_FALSE(space) << "the buffer never stayed full";
    // Bounded by the close timeout: the destroy closes the connection with
    // what it could not write.
    client->destroy();

    ASSERT_GT(Zul::runtimeStats(client).onewaysUnsent, 0);
    EXPECT_EQ(a->requests() + b->requests(), Zul::runtimeStats(client).onewaysUnsent);
    const auto unsent = static_cast<std::size_t>(a->requests() + b->requests());
    ASSERT_LT(unsent, handed.size());  // the first request was read
    std::int64_t lastOfA = 0;
    for (std::size_t i = handed.size() - unsent; i < handed.size(); ++i) lastOfA += handed[i] == a.get() ? 1 : 0;
    EXPECT_EQ(a->requests(), lastOfA);
    EXPECT_EQ(b->requests(), static_cast<std::int64_t>(unsent) - lastOfA);
    EXPECT_EQ(a->calls(), lastOfA > 0 ? 1 : 0);
    EXPECT_EQ(b->calls(), 1);
    EXPECT_NE(b->reason().find("127.0.0.1:" + std::to_string(listener.port())), std::string::npos) << b->reason();
}

}  // namespace
