#pragma once

#include <Zul/Logger.h>
#include <Zul/Properties.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/RateLimiter.h>
#include <ZulUtil/Shared.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/ConnectionTable.h"
#include "runtime/Endpoint.h"
#include "runtime/ReactorWatch.h"
#include "runtime/Reference.h"
#include "runtime/RuntimeCounters.h"
#include "runtime/ThreadPool.h"
#include "runtime/TlsContext.h"

namespace Zul {
class Communicator;

// What the public headers see of a runtime instance: an opaque type that
// streams carry (MarshalStream::instance()). Only the Instance below is one.
class RuntimeInstance {
protected:
    RuntimeInstance() = default;
    ~RuntimeInstance() = default;
};
}  // namespace Zul

namespace ZulInternal {

class ConnectionI;
using ConnectionIPtr = ZulUtil::Handle<ConnectionI>;
class WatchdogQueue;
class UdpSender;
using UdpSenderPtr = ZulUtil::Handle<UdpSender>;
class ObjectAdapterI;
using ObjectAdapterIPtr = ZulUtil::Handle<ObjectAdapterI>;

// The settings of one runtime, read once from its properties when it is
// made (docs/configuration.md, section "Zul (runtime)"). The members' initial
// values are the defaults that fromProperties uses for a property not given.
struct RuntimeSettings {
    std::size_t messageSizeMax = 1024 * 1024;         // Zul.MessageSizeMax (KiB)
    std::size_t outgoingBufferMax = 8 * 1024 * 1024;  // Zul.Connection.BufferMax (KiB)
    bool failWhenFull = false;                        // Zul.Connection.FullBufferPolicy
    int writeTimeoutMs = 10000;                       // Zul.Connection.WriteTimeout
    int readTimeoutMs = 10000;                        // Zul.Connection.ReadTimeout
    int connectTimeoutMs = 5000;                      // Zul.Connection.ConnectTimeout
    int closeTimeoutMs = 1000;                        // Zul.Connection.CloseTimeout
    int heartbeatIntervalMs = 1000;                   // Zul.Connection.HeartbeatInterval (0: none)
    int heartbeatMissed = 3;                          // Zul.Connection.HeartbeatMissed
    int keepAliveSeconds = 10;                        // Zul.Connection.KeepAlive (0: none)
    std::size_t dispatchQueueMax = 4 * 1024 * 1024;   // Zul.Connection.DispatchQueueMax (KiB)
    std::uint32_t handOverPendingMax = 4;             // Zul.Connection.HandOverPending (tasks)
    bool concurrentTwoway = false;                    // Zul.Connection.ConcurrentDispatch
    int replySpinMicros = 100;                        // Zul.Connection.ReplySpin
    std::size_t batchAutoFlushSize = 512 * 1024;      // Zul.BatchAutoFlushSize (KiB)
    std::size_t datagramSizeMax = 65507;              // Zul.UDP.DatagramSizeMax (bytes)
    std::size_t udpSendQueueMax = 1024 * 1024;        // Zul.UDP.SendQueueMax (KiB)
    int udpSendThreads = 2;                           // Zul.UDP.SendThreads
    bool udpSegmentation = true;                      // Zul.UDP.Segmentation
    std::size_t udpSendBufferSize = 1024 * 1024;      // Zul.UDP.SendBufferSize (KiB; 0: the system's)
    std::size_t udpReceiveBufferSize = 4096 * 1024;   // Zul.UDP.ReceiveBufferSize (KiB; 0: the system's)
    bool udpReceiveBufferSizeSet = false;             // given in the properties
    std::vector<int> retryIntervals{0};               // Zul.RetryIntervals
    int ioThreads = 2;                                // Zul.ThreadPool.IO.Size (default: ProcessorBudget)
    int dispatchThreads = 8;                          // Zul.ThreadPool.Dispatch.Size (default: this or ProcessorBudget,
                                                      // whichever is more)
    int dispatchSpinMicros = 50;                      // Zul.ThreadPool.Dispatch.Spin
    int servantLimitMs = 2;                           // Zul.ThreadPool.IO.ServantLimit
    int warnIntervalMs = 1000;                        // Zul.Warn.Interval
    int traceNetwork = 0;                             // Zul.Trace.Network
    int acceptBacklog = 1024;                         // Zul.Acceptor.Backlog

    // Reads and checks the properties; raises Zul::InitializationException
    // for a value that makes no sense.
    static RuntimeSettings fromProperties(const Zul::PropertiesPtr& properties);
};

// The inside of one communicator: properties, logger, settings, the I/O
// reactors with their threads, the dispatch pool, the outgoing connections and
// the object adapters. Owned (counted) by the communicator, its references
// and its connections; every method may be called from any thread.
//
// Lock order: an adapter's mutex, then the Instance's mutex, then a
// connection's or a datagram sender's mutex. No lock of the Instance is held while it calls into a
// connection.
class Instance : public ZulUtil::Shared, public Zul::RuntimeInstance {
public:
    Instance(const Zul::PropertiesPtr& properties, const Zul::LoggerPtr& logger);
    ~Instance() override;

    const Zul::PropertiesPtr& properties() const noexcept { return properties_; }
    const Zul::LoggerPtr& logger() const noexcept { return logger_; }
    const RuntimeSettings& settings() const noexcept { return settings_; }

    // The reactor of the listening sockets, datagram endpoints, timers and
    // name look-ups (the first I/O thread's).
    asio::io_context& io() noexcept { return *ios_.front(); }
    // The reactor for a new connection: each I/O thread runs a reactor of
    // its own, and connections are spread over them in turn; everything of
    // one connection runs on its reactor's thread.
    asio::io_context& nextIo() noexcept;
    // Reactor `turn` (modulo their number), for a source of connections
    // that spreads its own over the reactors in turn: the connections that
    // one acceptor takes then never share a reactor while there are no more
    // of them than reactors, however the other sources' connections
    // interleave with them. firstTurn() gives each such source its start,
    // one reactor further for each.
    asio::io_context& ioInTurn(std::size_t turn) noexcept { return *ios_[turn % ios_.size()]; }
    std::size_t firstTurn() noexcept { return nextIo_.fetch_add(1, std::memory_order_relaxed); }
    // The deadlines of the connections of reactor `io` (one of this
    // instance's).
    WatchdogQueue& watchdogs(asio::io_context& io) noexcept;
    // The number of reactor `io` (one of this instance's): its I/O thread
    // is zul-io-<number>.
    int reactorIndex(const asio::io_context& io) const noexcept;
    // Runs `task` on reactor `index` inside a WriteCork, so that the oneway
    // requests it sends leave one write per connection. Never blocks.
    // REQUIRES: 0 <= index < the number of reactors.
    void postToReactor(int index, std::function<void()> task);
    // The instance whose I/O thread this is, and the number of its reactor;
    // null and -1 on any other thread.
    static Instance* ofThisIoThread() noexcept;
    static int reactorOfThisThread() noexcept;
    // The TLS settings, for the ssl endpoint `what`; raises
    // Zul::InitializationException naming it when no Zul.SSL.* is set.
    TlsContext& tls(const std::string& what) const;
    ThreadPool& dispatchPool() noexcept { return *dispatchPool_; }
    // Runs the reactors; relieves one whose thread a servant of an adapter
    // with `Dispatch = auto` holds too long.
    ReactorWatch& reactorWatch() noexcept { return *reactorWatch_; }
    RuntimeCounters& counters() noexcept { return counters_; }

    // Lets the calling twoway caller watch for its reply (ReplyWaiter::
    // spinUntilDone) when few others do already: spinning callers never
    // take more than a quarter of the processors (at least one). Call
    // endReplySpin after a true result.
    bool beginReplySpin() noexcept;
    void endReplySpin() noexcept { replySpinners_.fetch_sub(1, std::memory_order_relaxed); }
    // The threads of the datagram senders. REQUIRES: a sender was made
    // (getUdpSender makes the pool with the first).
    ThreadPool& udpSendPool() noexcept { return *udpSendPool_; }

    // Starts the I/O threads. Called once by the communicator.
    void start();

    // REQUIRES: not destroyed. The communicator this instance belongs to,
    // or null once it is gone.
    ZulUtil::Handle<Zul::Communicator> communicator() const;
    void setCommunicator(Zul::Communicator* communicator);

    bool isDestroyed() const noexcept { return destroyed_.load(); }
    // Raises Zul::CommunicatorDestroyedException once destroyed.
    void checkNotDestroyed() const;

    // An outgoing TCP connection to `endpoints` (tried in order), made and
    // connecting in the background if none is open. Never blocks.
    ConnectionIPtr getConnection(const EndpointSeq& endpoints);
    // The sender of datagrams to `endpoint`, shared by the proxies that
    // send there.
    UdpSenderPtr getUdpSender(const Endpoint& endpoint);
    // Drops, with their sockets, the datagram senders that no proxy uses
    // any more and that have sent what they queued. Called when a proxy
    // lets its sender go, by a sender that is done and unused, and by
    // flushBatchRequests.
    void releaseUdpSenders();
    // Called by a connection that has failed or closed.
    void removeConnection(ConnectionI* connection);

    // Adapters by name.
    void addAdapter(const ObjectAdapterIPtr& adapter);
    void removeAdapter(ObjectAdapterI* adapter);
    std::vector<ObjectAdapterIPtr> adapters() const;
    // The active adapter that serves `ref` in this process, if any: one
    // that publishes one of its endpoints, or, for a reference without
    // endpoints, one that has a servant for its identity.
    ObjectAdapterIPtr findCollocatedAdapter(const Reference& ref) const;

    // Sends the batches of every outgoing connection and datagram sender.
    // Never raises and never waits for a peer.
    void flushBatchRequests();
    // True when one of this communicator's outgoing connections has these
    // two socket ends: a TCP connection is its four addresses, so an
    // accepted connection with the mirrored ends is that same connection.
    bool hasOutgoingConnection(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) const;

    // A warning that may come in floods (malformed frames and datagrams): at
    // most one per Zul.Warn.Interval and kind; the next one says how many
    // were left out.
    void rateLimitedWarning(const std::string& kind, const std::string& message);

    // A Zul.Trace.Network line when the level is at least `level`.
    void traceNetwork(int level, const std::string& message);

    // A failure as a warning shows it: one line without the source
    // location, which Zul.Trace.Network 3 and up adds.
    std::string describe(const ZulUtil::Exception& ex) const;

    // Closes every connection, stops the reactor, joins every thread.
    // Blocks until that is done. A second call does nothing.
    void destroy();

private:
    Zul::PropertiesPtr properties_;
    Zul::LoggerPtr logger_;
    RuntimeSettings settings_;
    TlsContextPtr tls_;
    RuntimeCounters counters_;  // before the pool, which counts into it

    // One reactor per I/O thread (run by that thread alone).
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<std::unique_ptr<WatchdogQueue>> watchdogs_;  // one for each of ios_, in the same order
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::atomic<std::size_t> nextIo_{0};
    std::vector<std::thread> ioThreads_;
    std::unique_ptr<ReactorWatch> reactorWatch_;
    std::unique_ptr<ThreadPool> dispatchPool_;
    std::unique_ptr<ThreadPool> udpSendPool_;  // made under mutex_ with the first sender

    mutable std::mutex mutex_;
    std::atomic<bool> destroyed_{false};
    std::atomic<int> replySpinners_{0};
    Zul::Communicator* communicator_ = nullptr;
    // By each connection's own key (ConnectionI::key()), with no node or
    // copy of the key per connection.
    ConnectionTable<ConnectionI> connections_;
    std::map<std::string, UdpSenderPtr> udpSenders_;
    std::map<std::string, ObjectAdapterIPtr> adapters_;

    std::mutex warnMutex_;
    std::map<std::string, ZulUtil::RateLimiter> warnings_;  // by kind
};
using InstancePtr = ZulUtil::Handle<Instance>;

// The instance behind a stream's opaque runtime (null stays null).
inline Instance* instanceOf(Zul::RuntimeInstance* runtime) noexcept { return static_cast<Instance*>(runtime); }

}  // namespace ZulInternal
