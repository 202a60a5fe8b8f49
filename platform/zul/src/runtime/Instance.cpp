#include "runtime/Instance.h"

#include <Zul/Communicator.h>
#include <Zul/LocalException.h>

#include <algorithm>
#include <sstream>

#include "runtime/Connection.h"
#include "runtime/HandOverGate.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/ProcessorBudget.h"
#include "runtime/Udp.h"
#include "runtime/WriteCork.h"

namespace ZulInternal {

namespace {

int intProperty(const Zul::PropertiesPtr& p, const std::string& key, int def, int min, int max) {
    const int v = p->getIntProperty(key, def);
    if (v < min || v > max) {
        throw Zul::InitializationException(__FILE__, __LINE__,
                                           key + " = " + std::to_string(v) + " is out of range; use a value from " +
                                               std::to_string(min) + " to " + std::to_string(max) + " (default " +
                                               std::to_string(def) + ")");
    }
    return v;
}

// Endpoints as a connection key: the same addresses share one connection
// whatever their timeouts.
std::string connectionKey(EndpointSeq endpoints) {
    // The parameter is a copy, so the caller's endpoints keep their timeouts. Order still counts:
    // "a, b" and "b, a" give different keys.
    for (auto& ep : endpoints) ep.timeoutMs = -1;
    return endpointsToString(endpoints);
}

}  // namespace

RuntimeSettings RuntimeSettings::fromProperties(const Zul::PropertiesPtr& p) {
    // The defaults are the members' initial values, written once in the
    // header; a property given replaces them.
    const RuntimeSettings d;
    RuntimeSettings s;
    constexpr int kMaxKiB = 1024 * 1024;  // 1 GiB
    const auto kib = [](std::size_t bytes) { return static_cast<int>(bytes / 1024); };
    s.messageSizeMax =
        static_cast<std::size_t>(intProperty(p, "Zul.MessageSizeMax", kib(d.messageSizeMax), 1, kMaxKiB)) * 1024;
    s.outgoingBufferMax =
        static_cast<std::size_t>(intProperty(p, "Zul.Connection.BufferMax", kib(d.outgoingBufferMax), 1, 4 * kMaxKiB)) *
        1024;
    // Never below twice the largest message, so one message always fits
    // beside a stalled one.
    s.outgoingBufferMax = std::max(s.outgoingBufferMax, 2 * s.messageSizeMax);
    const std::string policy = p->getProperty("Zul.Connection.FullBufferPolicy", "wait");
    if (policy == "wait") {
        s.failWhenFull = false;
    } else if (policy == "fail") {
        s.failWhenFull = true;
    } else {
        throw Zul::InitializationException(
            __FILE__, __LINE__,
            "Zul.Connection.FullBufferPolicy = " + policy + " is not known; use \"wait\" (the default) or \"fail\"");
    }
    s.writeTimeoutMs = intProperty(p, "Zul.Connection.WriteTimeout", d.writeTimeoutMs, 1, 0x7fffffff);
    s.readTimeoutMs = intProperty(p, "Zul.Connection.ReadTimeout", d.readTimeoutMs, 1, 0x7fffffff);
    s.connectTimeoutMs = intProperty(p, "Zul.Connection.ConnectTimeout", d.connectTimeoutMs, 1, 0x7fffffff);
    s.closeTimeoutMs = intProperty(p, "Zul.Connection.CloseTimeout", d.closeTimeoutMs, 0, 0x7fffffff);
    s.heartbeatIntervalMs = intProperty(p, "Zul.Connection.HeartbeatInterval", d.heartbeatIntervalMs, 0, 3600000);
    s.heartbeatMissed = intProperty(p, "Zul.Connection.HeartbeatMissed", d.heartbeatMissed, 1, 1000);
    s.keepAliveSeconds = intProperty(p, "Zul.Connection.KeepAlive", d.keepAliveSeconds, 0, 3600);
    s.dispatchQueueMax = static_cast<std::size_t>(
                             intProperty(p, "Zul.Connection.DispatchQueueMax", kib(d.dispatchQueueMax), 1, kMaxKiB)) *
                         1024;
    s.handOverPendingMax = static_cast<std::uint32_t>(
        intProperty(p, "Zul.Connection.HandOverPending", static_cast<int>(d.handOverPendingMax), 1, 65536));
    s.concurrentTwoway = intProperty(p, "Zul.Connection.ConcurrentDispatch", d.concurrentTwoway ? 1 : 0, 0, 1) != 0;
    s.replySpinMicros = intProperty(p, "Zul.Connection.ReplySpin", d.replySpinMicros, 0, 10000);
    s.batchAutoFlushSize =
        static_cast<std::size_t>(intProperty(p, "Zul.BatchAutoFlushSize", kib(d.batchAutoFlushSize), 1, kMaxKiB)) *
        1024;
    s.datagramSizeMax = static_cast<std::size_t>(
        intProperty(p, "Zul.UDP.DatagramSizeMax", static_cast<int>(d.datagramSizeMax), 64, 65507));
    s.udpSendQueueMax =
        static_cast<std::size_t>(intProperty(p, "Zul.UDP.SendQueueMax", kib(d.udpSendQueueMax), 64, kMaxKiB)) * 1024;
    s.udpSendThreads = intProperty(p, "Zul.UDP.SendThreads", d.udpSendThreads, 1, 64);
    s.udpSegmentation = intProperty(p, "Zul.UDP.Segmentation", d.udpSegmentation ? 1 : 0, 0, 1) != 0;
    s.udpSendBufferSize =
        static_cast<std::size_t>(intProperty(p, "Zul.UDP.SendBufferSize", kib(d.udpSendBufferSize), 0, 1024 * 1024)) *
        1024;
    s.udpReceiveBufferSize = static_cast<std::size_t>(intProperty(p, "Zul.UDP.ReceiveBufferSize",
                                                                  kib(d.udpReceiveBufferSize), 0, 1024 * 1024)) *
                             1024;
    s.udpReceiveBufferSizeSet = !p->getProperty("Zul.UDP.ReceiveBufferSize").empty();
    // Sized from the processors this process may use: a reactor for each,
    // and at least eight dispatch threads for servants that block.
    const int processors = ProcessorBudget::ofThisProcess();
    s.ioThreads = intProperty(p, "Zul.ThreadPool.IO.Size", processors, 1, 1024);
    s.dispatchThreads =
        intProperty(p, "Zul.ThreadPool.Dispatch.Size", std::max(d.dispatchThreads, processors), 1, 4096);
    s.dispatchSpinMicros = intProperty(p, "Zul.ThreadPool.Dispatch.Spin", d.dispatchSpinMicros, 0, 10000);
    s.servantLimitMs = intProperty(p, "Zul.ThreadPool.IO.ServantLimit", d.servantLimitMs, 1, 60000);
    s.warnIntervalMs = intProperty(p, "Zul.Warn.Interval", d.warnIntervalMs, 0, 0x7fffffff);
    s.traceNetwork = intProperty(p, "Zul.Trace.Network", d.traceNetwork, 0, 3);
    s.acceptBacklog = intProperty(p, "Zul.Acceptor.Backlog", d.acceptBacklog, 1, 65535);

    s.retryIntervals.clear();
    std::istringstream in(p->getProperty("Zul.RetryIntervals", "0"));
    std::string word;
    while (in >> word) {
        char* end = nullptr;
        const long v = std::strtol(word.c_str(), &end, 10);
        if (*end != '\0' || v < -1 || v > 3600000) {
            throw Zul::InitializationException(__FILE__, __LINE__,
                                               "Zul.RetryIntervals holds `" + word +
                                                   "'; give milliseconds separated by blanks, for instance "
                                                   "\"0 100 500\", or -1 for no retry");
        }
        if (v == -1) {
            s.retryIntervals.clear();
            break;
        }
        s.retryIntervals.push_back(static_cast<int>(v));
    }
    return s;
}

namespace {
// Set by each I/O thread for its life; read for every event a read
// publishes (initial-exec: a plain load, see WriteCork.cpp).
[[gnu::tls_model("initial-exec")]] thread_local Instance* tIoInstance = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local int tIoReactor = -1;
}  // namespace

Instance::Instance(const Zul::PropertiesPtr& properties, const Zul::LoggerPtr& logger)
    : properties_(properties),
      logger_(logger),
      settings_(RuntimeSettings::fromProperties(properties)),
      tls_(TlsContext::fromProperties(properties)) {
    // One thread runs each reactor, but not always the same one: a
    // stand-in runs it while a servant holds its I/O thread (ReactorWatch),
    // so what a handler posts goes to the reactor's shared queue, never to
    // a queue of the posting thread's own that only it would run.
    for (int k = 0; k < settings_.ioThreads; ++k) {
        ios_.push_back(std::make_unique<asio::io_context>());
        watchdogs_.push_back(std::make_unique<WatchdogQueue>(*ios_.back()));
    }
    std::vector<asio::io_context*> ios;
    for (const auto& io : ios_) ios.push_back(io.get());
    reactorWatch_ = std::make_unique<ReactorWatch>(
        std::move(ios), std::chrono::milliseconds(settings_.servantLimitMs),
        // Within the peer's heartbeat interval, taken to be ours (none
        // are sent without heartbeats, see ConnectionI::dispatchInline).
        std::chrono::milliseconds(std::clamp(settings_.heartbeatIntervalMs / 2, 1, 500)),
        [this](int k) {
            tIoInstance = this;
            tIoReactor = k;
        },
        [this](const std::exception& ex) {
            Zul::Error(logger_) << "unexpected failure in an I/O thread: " << ex.what();
        });
    dispatchPool_ = std::make_unique<ThreadPool>("zul-pool-", settings_.dispatchThreads, &counters_,
                                                 std::chrono::microseconds(settings_.dispatchSpinMicros));
}

// Harmless after an explicit destroy(), which does its work only once.
Instance::~Instance() { destroy(); }

bool Instance::beginReplySpin() noexcept {
    static const int most = std::max(1, ProcessorBudget::ofThisProcess() / 4);
    if (replySpinners_.fetch_add(1, std::memory_order_relaxed) < most) return true;
    replySpinners_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// Hands the reactors out in turn. Relaxed order is enough, since the counter protects no other
// data.
asio::io_context& Instance::nextIo() noexcept {
    return *ios_[nextIo_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
}

// The search stops at the last index without comparing it, so `io` must be one of this instance's
// reactors; any other would get the last queue.
WatchdogQueue& Instance::watchdogs(asio::io_context& io) noexcept {
    std::size_t k = 0;
    while (k + 1 < ios_.size() && ios_[k].get() != &io) ++k;
    return *watchdogs_[k];
}

Instance* Instance::ofThisIoThread() noexcept { return tIoInstance; }

int Instance::reactorOfThisThread() noexcept { return tIoReactor; }

int Instance::reactorIndex(const asio::io_context& io) const noexcept {
    std::size_t k = 0;
    while (k + 1 < ios_.size() && ios_[k].get() != &io) ++k;
    return static_cast<int>(k);
}

void Instance::postToReactor(int index, std::function<void()> task) {
    // A task given while a connection's or a datagram endpoint's read is
    // dispatched counts against that reader until it has run, with the
    // read's other tasks as one: the reader stops reading while too many
    // reads wait (ConnectionI::handOverPosted, UdpReceiver::handOverPosted).
    HandOverReadPtr read;
    ConnectionIPtr reader(ConnectionI::readingOnThisThread());
    UdpReceiverPtr receiver(UdpReceiver::readingOnThisThread());
    if (reader || receiver) {
        HandOverReadScope* scope = HandOverReadScope::current();
        if (scope && scope->read()) {
            read = scope->read();
        } else {
            if (reader) reader->handOverPosted();
            if (receiver) receiver->handOverPosted();
            read = new HandOverRead([reader = std::move(reader), receiver = std::move(receiver)] {
                if (reader) reader->handOverDone();
                if (receiver) receiver->handOverDone();
            });
            if (scope) scope->read() = read;
        }
        read->taskPosted();
        if (!scope) read->finished();  // no read to end: its tasks alone
    }
    asio::post(*ios_[static_cast<std::size_t>(index)], [task = std::move(task), read = std::move(read)] {
        {
            WriteCork cork;
            try {
                task();
            } catch (...) {
                // The task's owner handles its failures; the reactor goes on.
            }
        }
        if (read) read->finished();
    });
}

void Instance::start() {
    for (const auto& io : ios_) work_.push_back(asio::make_work_guard(*io));
    for (int k = 0; k < settings_.ioThreads; ++k) {
        ioThreads_.emplace_back([this, k] {
            nameThisThread("zul-io-" + std::to_string(k));
            counters_.ioThreadStarted();
            tIoInstance = this;
            tIoReactor = k;
            while (true) {
                try {
                    reactorWatch_->runReactor(k);
                    counters_.ioThreadEnded();
                    return;
                } catch (const std::exception& ex) {
                    Zul::Error(logger_) << "unexpected failure in an I/O thread: " << ex.what();
                }
            }
        });
    }
}

TlsContext& Instance::tls(const std::string& what) const {
    if (!tls_) {
        throw Zul::InitializationException(__FILE__, __LINE__,
                                           what +
                                               " needs TLS, which is not configured: set at least "
                                               "Zul.SSL.CAFile (and Zul.SSL.CertFile with Zul.SSL.KeyFile to "
                                               "accept connections or to identify this process)");
    }
    return *tls_;
}

ZulUtil::Handle<Zul::Communicator> Instance::communicator() const {
    // The communicator clears communicator_ in its destructor, which runs
    // after its count reached zero: a handle is made only while it is still
    // owned, and the lock keeps it from being freed meanwhile.
    std::lock_guard lock(mutex_);
    if (communicator_ == nullptr || !communicator_->tryIncRef()) return {};
    ZulUtil::Handle<Zul::Communicator> handle(communicator_);
    communicator_->decRef();
    return handle;
}

void Instance::setCommunicator(Zul::Communicator* communicator) {
    std::lock_guard lock(mutex_);
    communicator_ = communicator;
}

// Callers that add to a table do this test under mutex_. destroy() sets the flag before it locks
// mutex_ to collect the entries, so an entry is either added in time to be collected or refused
// here.
void Instance::checkNotDestroyed() const {
    if (destroyed_) throw Zul::CommunicatorDestroyedException(__FILE__, __LINE__);
}

ConnectionIPtr Instance::getConnection(const EndpointSeq& endpoints) {
    for (const auto& ep : endpoints) {
        if (ep.isSecure()) tls(ep.toString());  // raises when TLS is not configured
    }
    const std::string key = connectionKey(endpoints);
    ConnectionIPtr connection;
    ConnectionIPtr closed;  // released after the lock
    {
        std::lock_guard lock(mutex_);
        checkNotDestroyed();
        if (ConnectionI* found = connections_.find(key)) {
            if (!found->isClosed()) return ConnectionIPtr(found);
            closed = connections_.erase(found);
        }
        connection = new ConnectionI(this, key);
        connections_.insert(connection);
    }
    connection->start(endpoints.empty() ? -1 : endpoints.front().timeoutMs);
    return connection;
}

// Each successful call counts one user, which the holder must give back with removeUser, followed
// by releaseUdpSenders, as MarshalledDelegateI does when it is destroyed.
UdpSenderPtr Instance::getUdpSender(const Endpoint& endpoint) {
    Endpoint ep = endpoint;
    ep.timeoutMs = -1;
    const std::string key = ep.toString();
    std::lock_guard lock(mutex_);
    checkNotDestroyed();
    // Made at the first datagram endpoint, so a process that uses none has no sending threads.
    if (!udpSendPool_) udpSendPool_ = std::make_unique<ThreadPool>("zul-udp-", settings_.udpSendThreads);
    auto p = udpSenders_.find(key);
    if (p != udpSenders_.end()) {
        p->second->addUser();
        return p->second;
    }
    UdpSenderPtr sender = new UdpSender(this, ep);
    // Counted before the lock is released; otherwise releaseUdpSenders could find the new sender
    // unused and drop it.
    sender->addUser();
    udpSenders_[key] = sender;
    return sender;
}

void Instance::releaseUdpSenders() {
    std::vector<UdpSenderPtr> dropped;  // released, closing their sockets, after the lock
    std::lock_guard lock(mutex_);
    for (auto p = udpSenders_.begin(); p != udpSenders_.end();) {
        // Users are only added under mutex_, so no user can come behind
        // this test. A sender whose queue is still being sent stays (and
        // asks again when it is done), so that destroy always finds it.
        if (p->second->unused() && p->second->idle()) {
            // The handle is moved out before the entry is erased, so the erase destroys no sender
            // while the lock is held.
            dropped.push_back(std::move(p->second));
            p = udpSenders_.erase(p);
        } else {
            ++p;
        }
    }
}

void Instance::removeConnection(ConnectionI* connection) {
    ConnectionIPtr keep;  // released after the lock
    std::lock_guard lock(mutex_);
    keep = connections_.erase(connection);
}

void Instance::addAdapter(const ObjectAdapterIPtr& adapter) {
    std::lock_guard lock(mutex_);
    checkNotDestroyed();
    // emplace leaves an existing entry alone, so the adapter that had the name first stays
    // registered.
    if (!adapters_.emplace(adapter->getName(), adapter).second) {
        throw Zul::ObjectAdapterIdInUseException(__FILE__, __LINE__, adapter->getName());
    }
}

void Instance::removeAdapter(ObjectAdapterI* adapter) {
    ObjectAdapterIPtr keep;
    std::lock_guard lock(mutex_);
    auto p = adapters_.find(adapter->getName());
    // The pointer is compared as well as the name: an adapter refused for a duplicate name must
    // not remove the one that holds it.
    if (p != adapters_.end() && p->second.get() == adapter) {
        keep = p->second;
        adapters_.erase(p);
    }
}

// Returns a copy of the handles, so callers can use the adapters without holding mutex_.
std::vector<ObjectAdapterIPtr> Instance::adapters() const {
    std::lock_guard lock(mutex_);
    std::vector<ObjectAdapterIPtr> result;
    for (const auto& [name, a] : adapters_) result.push_back(a);
    return result;
}

ObjectAdapterIPtr Instance::findCollocatedAdapter(const Reference& ref) const {
    for (const auto& adapter : adapters()) {
        if (adapter->isDeactivated()) continue;
        // A reference without endpoints is matched by identity alone. With endpoints the identity
        // is not checked here, so an object missing from the chosen adapter shows up only at
        // dispatch.
        if (ref.endpoints().empty() ? adapter->hasIdentity(ref.identity()) : adapter->publishes(ref.endpoints())) {
            return adapter;
        }
    }
    return nullptr;
}

bool Instance::hasOutgoingConnection(const asio::ip::tcp::endpoint& local,
                                     const asio::ip::tcp::endpoint& remote) const {
    std::vector<ConnectionIPtr> connections;
    {
        std::lock_guard lock(mutex_);
        connections = connections_.all();
    }
    // Asked after the lock: a connection's own lock is never taken under it.
    return std::any_of(connections.begin(), connections.end(),
                       [&](const ConnectionIPtr& c) { return c->isOutgoingWithEnds(local, remote); });
}

void Instance::flushBatchRequests() {
    std::vector<ConnectionIPtr> connections;
    std::vector<UdpSenderPtr> senders;
    {
        std::lock_guard lock(mutex_);
        connections = connections_.all();
        for (const auto& [k, s] : udpSenders_) senders.push_back(s);
    }
    for (const auto& c : connections) c->flushBatch(false);
    for (const auto& s : senders) s->flushBatch(false);
    // A proxy that let its sender go while this flush held it left the
    // sender to be dropped here.
    senders.clear();
    releaseUdpSenders();
}

void Instance::rateLimitedWarning(const std::string& kind, const std::string& message) {
    std::uint64_t leftOut = 0;
    {
        std::lock_guard lock(warnMutex_);
        ZulUtil::RateLimiter& limiter =
            warnings_.try_emplace(kind, std::chrono::milliseconds(settings_.warnIntervalMs)).first->second;
        if (!limiter.allow()) return;
        leftOut = limiter.heldBack();
    }
    Zul::Warning out(logger_);
    out << message;
    if (leftOut > 0) out << " (" << leftOut << " similar warnings left out)";
}

void Instance::traceNetwork(int level, const std::string& message) {
    // Higher levels are more detailed: with the setting at 2, messages of level 1 and 2 appear and
    // level 3 does not.
    if (settings_.traceNetwork >= level) {
        Zul::Trace out(logger_, "Network");
        out << message;
    }
}

std::string Instance::describe(const ZulUtil::Exception& ex) const {
    if (settings_.traceNetwork < 3 || *ex.file() == '\0') return ex.message();
    return std::string(ex.file()) + ":" + std::to_string(ex.line()) + ": " + ex.message();
}

void Instance::destroy() {
    if (destroyed_.exchange(true)) return;

    // Adapters first: they finish their dispatches and say goodbye to
    // their clients.
    const std::vector<ObjectAdapterIPtr> adapterList = adapters();
    for (const auto& adapter : adapterList) adapter->deactivate();

    std::vector<ConnectionIPtr> connections;
    std::vector<UdpSenderPtr> senders;
    {
        std::lock_guard lock(mutex_);
        connections = connections_.all();
        for (const auto& [k, s] : udpSenders_) senders.push_back(s);
        udpSenders_.clear();
    }
    const Zul::CommunicatorDestroyedException reason(__FILE__, __LINE__);
    // Each connection sends its unflushed batch ahead of its goodbye; the
    // datagram senders send theirs before they close.
    for (const auto& c : connections) c->closeGracefully(reason);
    for (const auto& s : senders) {
        s->flushBatch(false);
        s->close();
    }

    // Give the goodbyes and the queued datagrams a bounded time, then cut
    // what is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.closeTimeoutMs + 100);
    auto allClosed = [&] {
        return std::all_of(connections.begin(), connections.end(),
                           [](const ConnectionIPtr& c) { return c->isClosed(); }) &&
               std::all_of(senders.begin(), senders.end(), [](const UdpSenderPtr& s) { return s->idle(); });
    };
    while (!ioThreads_.empty() && !allClosed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const auto& c : connections) c->abort(reason);
    for (const auto& s : senders) s->abort();  // ends their waits on the reactor
    senders.clear();
    for (const auto& adapter : adapterList) adapter->waitForDeactivate();

    // With every socket closed and timer cancelled the reactor runs out of
    // work and its threads return.
    work_.clear();
    for (auto& t : ioThreads_) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    ioThreads_.clear();
    reactorWatch_->stop();
    dispatchPool_->destroy();
    ThreadPool* udpSendPool = nullptr;
    {
        std::lock_guard lock(mutex_);
        udpSendPool = udpSendPool_.get();
    }
    if (udpSendPool) udpSendPool->destroy();
    // Released after the lock: the last handle of an adapter releases its
    // servants, whose proxies come back here when they let a sender go.
    std::vector<ConnectionIPtr> closedConnections;
    std::map<std::string, ObjectAdapterIPtr> closedAdapters;
    {
        std::lock_guard lock(mutex_);
        connections_.takeAll(closedConnections);
        closedAdapters.swap(adapters_);
    }
    closedConnections.clear();
    closedAdapters.clear();
    // Handlers that never ran hold connections, which hold this instance:
    // drop them now so nothing is left behind.
    for (const auto& io : ios_) {
        io->restart();
        io->poll();
    }
}

}  // namespace ZulInternal
