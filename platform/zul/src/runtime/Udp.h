#pragma once

#include <Zul/ObjectAdapter.h>
#include <ZulUtil/RateLimiter.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/DispatchQueue.h"
#include "runtime/Dispatcher.h"
#include "runtime/Endpoint.h"
#include "runtime/HandOverGate.h"
#include "runtime/Instance.h"
#include "runtime/Protocol.h"

namespace ZulInternal {

// Sends datagrams to one UDP endpoint: a datagram request per datagram, or
// as many batched requests as fit in one. Callers only queue: the send
// queue (Zul.UDP.SendQueueMax) is sent by the Instance's datagram threads
// (Zul.UDP.SendThreads), 64 messages per system call (sendmmsg), one run
// at a time per sender, so datagrams to one endpoint leave in the order
// they were queued; a socket without room is waited for on the reactor.
// Consecutive datagrams of one size go as one message that the system
// segments into those datagrams (UDP_SEGMENT, Zul.UDP.Segmentation); where
// the path refuses that, they go one by one. So the threads that serve
// connections (and the publishers behind them) never make a system call
// for a datagram. Datagrams are best
// effort: one that finds the queue full, or whose send fails, is dropped,
// counted (Zul::RuntimeStats::datagramsDropped) and reported in a
// rate-limited warning; a send failure other than a refusal by the peer is
// also raised, once, to the next caller.
//
// Made by the Instance and shared by the proxies that send there; every
// public method may be called from any thread; nothing waits on the peer.
// Once opened, the socket is used by the running run only, or under
// mutex_ while no run uses it.
class UdpSender : public ZulUtil::Shared {
public:
    UdpSender(const InstancePtr& instance, Endpoint endpoint);
    ~UdpSender() override;

    // Queues one Request frame. Raises Zul::DatagramLimitException when it
    // does not fit in a datagram, Zul::CommunicatorDestroyedException once
    // closed, Zul::DNSException or Zul::SocketException when the socket
    // cannot be made, and the Zul::SocketException of an earlier send that
    // failed (this frame is then not queued).
    void send(const Zul::Byte* frame, std::size_t size);
    // Adds a request body to the batch; queues the batch first when the new
    // request would not fit in the same datagram. Raises as send().
    void addBatchRequest(const Zul::Byte* body, std::size_t size);
    // send() or addBatchRequest() of a request given in parts, written
    // straight into the queue or the batch.
    void sendParts(const Protocol::RequestParts& parts, bool batch);
    // Queues the batch; raises as send() when `raise`.
    void flushBatch(bool raise);

    // Takes no new datagram; what is queued is still sent.
    void close();
    // True while nothing is queued or being sent.
    bool idle() const;
    // Drops what is queued and closes the socket; a run in progress ends
    // after its current system call. Before the I/O threads stop.
    void abort();

    // The proxies that use this sender, counted by the Instance (the
    // increment under its mutex) to know when to drop it.
    void addUser() noexcept { users_.fetch_add(1, std::memory_order_relaxed); }
    void removeUser() noexcept { users_.fetch_sub(1, std::memory_order_acq_rel); }
    bool unused() const noexcept { return users_.load(std::memory_order_acquire) == 0; }

private:
    // REQUIRES: mutex_ held. Raises what send() raises for a closed or
    // failed sender; opens the socket on first use.
    void checkLocked();
    void openLocked();
    // Appends a datagram of `size` bytes, which `write` writes at the
    // pointer it is given, to the queue, or drops it when the queue is
    // full. Returns true when the caller must post a run. REQUIRES: mutex_
    // held.
    template <typename Write>
    bool queueLocked(std::size_t size, const Write& write);
    bool queueLocked(const Zul::Byte* data, std::size_t size);
    // Adds `size` bytes, which `write` writes, to the batch (queueing the
    // batch first when they do not fit beside it). Returns as queueLocked.
    template <typename Write>
    bool batchLocked(std::size_t size, const Write& write);
    void checkDatagramSize(std::size_t size) const;
    void checkBatchedSize(std::size_t size) const;
    // Moves the batch into the queue. REQUIRES: mutex_ held, a batch.
    bool queueBatchLocked();
    // Hands the run to the datagram threads.
    void post();

    // On a datagram thread, the only run: sends what is queued until the
    // queue is empty, the socket has no room (then waits on the reactor
    // and posts itself again) or a share is sent (then posts itself again,
    // so that the other senders get their turn).
    void run();
    // One sendmmsg of the next datagrams of sending_. Returns how many left
    // the queue (sent or dropped), or -1 when the socket has no room.
    int sendSome();
    // The wait for room ended.
    void onRoom();
    // Ends the run. REQUIRES: mutex_ held, in the run (or no run).
    void stopLocked();
    // The warning about the datagrams dropped since the last one, at most
    // one per Zul.Warn.Interval; empty for none. REQUIRES: mutex_ held.
    std::string droppedText();

    const InstancePtr instance_;
    const Endpoint endpoint_;
    const std::size_t queueMax_;
    asio::ip::udp::socket socket_;
    std::atomic<int> users_{0};
    std::atomic<bool> aborted_{false};

    mutable std::mutex mutex_;
    bool closed_ = false;
    bool opened_ = false;
    bool running_ = false;  // a run is posted, running or waiting for room
    bool waiting_ = false;  // the run waits for room on the reactor
    int failure_ = 0;       // errno of a failed send, for the next caller
    Zul::ByteSeq queued_;   // datagrams back to back
    std::vector<std::uint32_t> queuedSizes_;
    Zul::ByteSeq batch_;
    std::int32_t batchCount_ = 0;
    std::uint64_t droppedFull_ = 0;      // since the last warning
    std::uint64_t droppedFailed_ = 0;    // since the last warning, refusals aside
    int lastError_ = 0;                  // of the last failed send
    ZulUtil::RateLimiter dropWarnings_;  // one per Zul.Warn.Interval

    // The run's own.
    Zul::ByteSeq sending_;
    std::vector<std::uint32_t> sendingSizes_;
    std::size_t next_ = 0;        // the next datagram of sending_ to send
    std::size_t nextOffset_ = 0;  // and where it starts
    std::size_t segmentSizeMax_;  // the largest datagram sent in runs of one size (0: none)
};

// Receives datagrams on one UDP endpoint of an adapter and dispatches their
// requests in arrival order. A malformed datagram, or one asking for a reply,
// is dropped (with a rate-limited warning). Owned by its adapter; start and
// close may be called from any thread.
class UdpReceiver : public Zul::Connection {
public:
    // Binds at once; raises Zul::InitializationException when it cannot.
    UdpReceiver(const InstancePtr& instance, const ObjectAdapterIPtr& adapter, const Endpoint& endpoint);
    ~UdpReceiver() override;

    const Endpoint& boundEndpoint() const noexcept { return bound_; }
    void start();
    void close();

    std::string toString() const override;
    std::string type() const override { return "udp"; }

    // The receiver whose read this thread dispatches right now (on its I/O
    // thread, Dispatch = io), null otherwise.
    static UdpReceiver* readingOnThisThread() noexcept;
    // A read whose dispatch gave other reactors tasks (Zul::ReadScope::post)
    // has posted its first / has seen the last of them run (HandOverRead).
    // While Zul.Connection.HandOverPending such reads wait, the receiver takes no
    // datagram from its socket (whose buffer holds what comes, and the
    // system drops and counts what does not fit); the task that brings
    // them below resumes it. So a flood of datagrams cannot pile up work
    // for a reactor that is busy, and no thread waits. Any thread.
    void handOverPosted() noexcept { handOvers_.posted(); }
    void handOverDone();

private:
    // Sizes the socket's receive buffer (Zul.UDP.ReceiveBufferSize).
    void setReceiveBuffer();
    void receive();
    // On the strand: reads the datagrams that wait, up to kReadMax, into
    // requests_, with the system's count of the datagrams it dropped.
    void readWaiting();
    // On the strand: the read of n bytes in buffer_, datagrams of
    // `segment` bytes each (the last may be shorter) when the system joined
    // several (0: one datagram).
    void onRead(std::size_t n, std::size_t segment);
    // On the strand: decodes one datagram of `chunk` into requests_; a
    // malformed one is dropped with a warning.
    void onDatagram(const SharedBytes& chunk, const Zul::Byte* data, std::size_t n);
    // On the strand: the system's count of dropped datagrams, read with a
    // datagram; a growth is counted and warned about.
    void noteOverflow(std::uint32_t total);
    // On the strand: dispatches requests_ here (an adapter that dispatches
    // on its I/O threads, with nothing queued before them) or queues them
    // for the dispatch pool, and empties it. Returns false when the queue
    // is above Zul.Connection.DispatchQueueMax: reading pauses until
    // drain() takes the queue.
    bool deliver();
    void drain();
    // On the strand, after a read was dispatched here: true when receiving
    // must wait for the pending hand-overs (handOverDone then resumes it).
    bool holdForHandOvers();

    static constexpr std::size_t kReadMax = 256;

    const InstancePtr instance_;
    ObjectAdapterIPtr adapter_;
    Endpoint bound_;
    asio::io_context& io_;  // one of the Instance's reactors
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::udp::socket socket_;
    Zul::ByteSeq buffer_;
    std::vector<IncomingRequest> requests_;  // the strand's: read, not yet handed on
    std::size_t requestsBytes_ = 0;          // the strand's: their footprint
    std::uint32_t overflowSeen_ = 0;         // the strand's: the system's drop count
    std::uint64_t lostSinceWarning_ = 0;     // the strand's
    ZulUtil::RateLimiter lossWarnings_;      // the strand's

    HandOverGate handOvers_;  // this receiver's reads whose hand-overs have not all run

    std::mutex mutex_;  // guards adapter_ once the receiver runs
    DispatchQueue queue_;
};
using UdpReceiverPtr = ZulUtil::Handle<UdpReceiver>;

}  // namespace ZulInternal
