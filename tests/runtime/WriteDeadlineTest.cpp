// The write deadline against a peer that accepts and never reads: whatever
// form fills the connection (a few requests that the system's buffers
// take, oneway requests from a caller or from a dispatch under a write
// cork, batches, one request larger than the socket takes), the
// connection closes within a few write timeouts.
#include <Zul/ReadScope.h>
#include <Zul/RuntimeStats.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "runtime/RawSocket.h"
#include "runtime/RuntimeFixture.h"

using namespace RuntimeTest;

namespace {

constexpr int kWriteTimeoutMs = 500;
// The close may come a deadline after the last progress, which the fill
// makes up to a deadline after it starts; anything beyond says it never
// came.
constexpr std::chrono::milliseconds kCloseBound(6 * kWriteTimeoutMs);

// Sends oneway requests of 8 KiB through `oneway`, each followed by
// `afterEach` when given, until the full buffer refuses one (policy "fail")
// or the connection fails; bounded.
bool fillWithOneways(const Zul::ObjectPrx& oneway, const std::function<void()>& afterEach = {}) {
    const Zul::ByteSeq chunk(8 * 1024, 1);
    Zul::ByteSeq out;
    for (int k = 0; k < 20000; ++k) {
        try {
            oneway->zul_invoke("x", Zul::OperationMode::Normal, chunk, out);
        } catch (const Zul::LocalException&) {
            return true;
        }
        if (afterEach) afterEach();
    }
    return false;
}

// On a oneway "fill", fills the connection of `target` from the I/O thread
// that read the request: under that read's write cork.
class FillingServant : public Zul::Blobject {
public:
    explicit FillingServant(Zul::ObjectPrx target) : target_(std::move(target)) {}
    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq&, const Zul::Current&) override {
        corked_ = Zul::ReadScope::active();
        filled_ = fillWithOneways(target_);
        done_ = true;
        return true;
    }
    std::atomic<bool> corked_{false};
    std::atomic<bool> filled_{false};
    std::atomic<bool> done_{false};

private:
    Zul::ObjectPrx target_;
};

struct Form {
    const char* name;
    // Sends to `target` (made and validated already) until the peer's
    // stall shows, on a communicator whose adapter "Relay" dispatches on
    // its I/O threads; false when the buffer never filled.
    std::function<bool(const Zul::CommunicatorPtr&, const Zul::ObjectPrx&)> fill;
    // The connections that the fill opens and leaves open.
    std::int64_t othersOpen = 0;
};

const Form kForms[] = {
    {"a few oneways that the system's buffers take",
     [](const Zul::CommunicatorPtr&, const Zul::ObjectPrx& target) {
         // Each leaves at once: no write of the runtime's waits, and the
         // bytes sit unacknowledged in the socket's send queue.
         Zul::ObjectPrx oneway = target->zul_oneway();
         Zul::ByteSeq out;
         for (int k = 0; k < 4; ++k)
             oneway->zul_invoke("x", Zul::OperationMode::Normal, Zul::ByteSeq(8 * 1024, 4), out);
         return true;
     }},
    {"oneway",
     [](const Zul::CommunicatorPtr&, const Zul::ObjectPrx& target) { return fillWithOneways(target->zul_oneway()); }},
    {"batched, flushed when full",
     [](const Zul::CommunicatorPtr&, const Zul::ObjectPrx& target) {
         return fillWithOneways(target->zul_batchOneway());
     }},
    {"batched, flushed each time",
     [](const Zul::CommunicatorPtr& communicator, const Zul::ObjectPrx& target) {
         return fillWithOneways(target->zul_batchOneway(), [&] { communicator->flushBatchRequests(); });
     }},
    {"one large request",
     [](const Zul::CommunicatorPtr&, const Zul::ObjectPrx& target) {
         // Far more than the sockets on both sides hold.
         Zul::ByteSeq out;
         target->zul_oneway()->zul_invoke("x", Zul::OperationMode::Normal, Zul::ByteSeq(24 * 1024 * 1024, 3), out);
         return true;
     }},
    {"oneway from a dispatch on the I/O thread",
     [](const Zul::CommunicatorPtr& communicator, const Zul::ObjectPrx& target) {
         auto adapter = communicator->createObjectAdapterWithEndpoints("Relay", "tcp://127.0.0.1:0");
         ZulUtil::Handle<FillingServant> servant(new FillingServant(target->zul_oneway()));
         Zul::ObjectPrx relay = adapter->add(servant, Zul::stringToIdentity("relay"));
         adapter->activate();
         Zul::ByteSeq out;
         relay->zul_oneway()->zul_invoke("fill", Zul::OperationMode::Normal, {}, out);
         EXPECT_TRUE(waitUntil([&] { return servant->done_.load(); }, std::chrono::seconds(20)));
         EXPECT_TRUE(servant->corked_);
         return servant->filled_.load();
     },
     2},
};

TEST(WriteDeadlineTest, APeerThatNeverReadsIsClosedWithinTheWriteTimeoutWhateverTheWrite) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        RawListener listener;
        RawSocket peer;
        std::thread acceptor([&] {
            peer = listener.accept();
            peer.sendAll(validateFrame());
        });
        // No heartbeats: the write deadline alone must find the stalled peer.
        Zul::CommunicatorPtr client =
            makeCommunicator({{"Zul.Connection.WriteTimeout", std::to_string(kWriteTimeoutMs)},
                              {"Zul.Connection.HeartbeatInterval", "0"},
                              {"Zul.Connection.FullBufferPolicy", "fail"},
                              {"Zul.Connection.BufferMax", "256"},
                              {"Zul.MessageSizeMax", "32768"},
                              {"Zul.BatchAutoFlushSize", "64"},
                              {"Relay.Dispatch", "io"}});
        CommunicatorGuard guard(client);
        Zul::ObjectPrx target = client->stringToProxy("t @ tcp://127.0.0.1:" + std::to_string(listener.port()));
        target->zul_oneway()->zul_ping();  // made and validated
        acceptor.join();
        ASSERT_GE(peer.fd(), 0);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(form.fill(client, target)) << "the buffer never filled";
        // The peer must not read, so the close is seen in the runtime's
        // count of open connections.
        EXPECT_TRUE(waitUntil([&] { return Zul::runtimeStats(client).connections == form.othersOpen; }, kCloseBound))
            << "still open "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms after the fill began";
    }
}

}  // namespace
