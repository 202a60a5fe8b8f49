#include "runtime/Udp.h"

#include <Zul/LocalException.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "runtime/Connection.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/Protocol.h"

namespace ZulInternal {

using namespace Protocol;

namespace {

// A literal address is used as it is, with no lookup. A name is resolved synchronously and the
// first result is taken.
asio::ip::address resolveHost(asio::io_context& io, const std::string& host) {
    std::error_code ec;
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) return a;
    asio::ip::udp::resolver resolver(io);
    auto results = resolver.resolve(host, "0", ec);
    if (ec || results.empty()) throw Zul::DNSException(__FILE__, __LINE__, ec.value(), host);
    return results.begin()->endpoint().address();
}

// The most datagrams one sendmmsg takes, and one turn of a run sends
// before it lets the other senders go.
constexpr std::size_t kSendBatch = 64;
// Counted in datagrams and tested between calls of sendSome, so a turn can pass it: with
// segmentation one call may hand over 64 messages of 64 datagrams, 4096 in all.
constexpr std::size_t kRunMax = 1024;
// A run of datagrams handed to the system's segmentation: at most this
// many (the oldest kernels' bound), of at most this many bytes in all (one
// IP packet's worth, for IPv4 and IPv6).
constexpr std::size_t kSegmentsMax = 64;
constexpr std::size_t kSegmentedMax = 65000;
// What an idle sender keeps of its buffers.
constexpr std::size_t kIdleKeep = 64 * 1024;

// Swapping with an empty container gives the memory back, which clear would not do. It discards
// the contents too, so both must hold nothing of use. The sizes may keep 4096 entries.
void trim(Zul::ByteSeq& bytes, std::vector<std::uint32_t>& sizes) {
    if (bytes.capacity() > kIdleKeep) Zul::ByteSeq().swap(bytes);
    if (sizes.capacity() > kIdleKeep / 16) std::vector<std::uint32_t>().swap(sizes);
}

}  // namespace

UdpSender::UdpSender(const InstancePtr& instance, Endpoint endpoint)
    : instance_(instance),
      endpoint_(std::move(endpoint)),
      queueMax_(std::max(instance->settings().udpSendQueueMax, instance->settings().datagramSizeMax)),
      socket_(instance->nextIo()),
      dropWarnings_(std::chrono::milliseconds(instance->settings().warnIntervalMs)),
      segmentSizeMax_(instance->settings().udpSegmentation ? kSegmentedMax / 2 : 0) {}

UdpSender::~UdpSender() = default;

// Needs mutex_ held. Connecting a UDP socket sends nothing: it fixes the target, so the messages
// of sendSome carry no address, and it lets the system report a refusal by the peer. On failure
// opened_ stays false and the socket is closed, so the next call starts over.
void UdpSender::openLocked() {
    const asio::ip::udp::endpoint target(resolveHost(instance_->io(), endpoint_.host),
                                         static_cast<unsigned short>(endpoint_.port));
    std::error_code ec;
    socket_.open(target.protocol(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec && instance_->settings().udpSendBufferSize > 0) {
        socket_.set_option(
            asio::socket_base::send_buffer_size(static_cast<int>(instance_->settings().udpSendBufferSize)), ec);
    }
    if (!ec) socket_.connect(target, ec);
    if (ec) {
        std::error_code ignored;
        socket_.close(ignored);
        throw Zul::SocketException(__FILE__, __LINE__, ec.value());
    }
    opened_ = true;
}

void UdpSender::checkLocked() {
    if (closed_) throw Zul::CommunicatorDestroyedException(__FILE__, __LINE__);
    // The error belongs to an earlier datagram that the run could not send. It is raised once and
    // then cleared, and the datagram of the call that gets it is not queued.
    if (failure_ != 0) throw Zul::SocketException(__FILE__, __LINE__, std::exchange(failure_, 0));
    if (!opened_) openLocked();
}

// Needs mutex_ held. A result of true means that this call has claimed the run by setting
// running_, and the caller must call post after it unlocks. False means that a run is going
// already or that the datagram was dropped. The writer gets a pointer straight into the queue,
// valid only during the call.
template <typename Write>
bool UdpSender::queueLocked(std::size_t size, const Write& write) {
    // Bytes already swapped into sending_ do not count. With a bound of 100000 and 99000 bytes
    // queued, a datagram of 1200 is dropped, while one of 1000 still fits.
    if (queued_.size() + size > queueMax_) {
        // Datagrams may be lost anyway: the newest goes, the queue keeps
        // its order and the caller never waits.
        ++droppedFull_;
        instance_->counters().datagramDropped();
        return false;
    }
    const std::size_t at = queued_.size();
    queued_.resize(at + size);
    write(queued_.data() + at);
    queuedSizes_.push_back(static_cast<std::uint32_t>(size));
    if (running_) return false;
    running_ = true;
    return true;
}

bool UdpSender::queueLocked(const Zul::Byte* data, std::size_t size) {
    return queueLocked(size, [&](Zul::Byte* p) { std::memcpy(p, data, size); });
}

// Fills in the count and the size that were unknown when the batch was begun, then queues it as
// one datagram. The batch is emptied even if the queue was full, so its requests are lost
// together.
bool UdpSender::queueBatchLocked() {
    patchInt32(batch_, kHeaderSize, batchCount_);
    patchSize(batch_, 0, batch_.size());
    const bool post = queueLocked(batch_.data(), batch_.size());
    batch_.clear();
    batchCount_ = 0;
    return post;
}

// Needs mutex_ held and a size that passed checkBatchedSize, which ensures that the request fits
// into a fresh batch. With a limit of 1400, a batch of 1200 bytes and a request of 300, the old
// batch is queued first and the request begins a new one. The result must reach post, as queueing
// the old batch may have claimed the run.
template <typename Write>
bool UdpSender::batchLocked(std::size_t size, const Write& write) {
    bool mustPost = false;
    if (batchCount_ > 0 && batch_.size() + size > instance_->settings().datagramSizeMax) {
        mustPost = queueBatchLocked();
    }
    if (batch_.empty()) {
        writeHeader(batch_, MessageType::BatchRequest);
        // Holds the place of the request count, which queueBatchLocked writes.
        putInt32(batch_, 0);
    }
    const std::size_t at = batch_.size();
    batch_.resize(at + size);
    write(batch_.data() + at);
    ++batchCount_;
    return mustPost;
}

// Call it without mutex_, which the refusal path takes. The handle in the task keeps the sender
// alive until the run returns. If the pool refuses, the claimed run must be undone, or idle would
// stay false for good.
void UdpSender::post() {
    if (instance_->udpSendPool().post([self = UdpSenderPtr(this)] { self->run(); })) return;
    std::lock_guard lock(mutex_);  // the communicator is going
    stopLocked();
}

void UdpSender::checkDatagramSize(std::size_t size) const {
    const std::size_t limit = instance_->settings().datagramSizeMax;
    if (size > limit) {
        throw Zul::DatagramLimitException(
            __FILE__, __LINE__,
            "request of " + std::to_string(size) +
                " bytes does not fit in one datagram (Zul.UDP.DatagramSizeMax = " + std::to_string(limit) + ")");
    }
}

void UdpSender::checkBatchedSize(std::size_t size) const {
    const std::size_t limit = instance_->settings().datagramSizeMax;
    if (size + kHeaderSize + 4 > limit) {
        throw Zul::DatagramLimitException(
            __FILE__, __LINE__,
            "batched request of " + std::to_string(size) +
                " bytes does not fit in one datagram (Zul.UDP.DatagramSizeMax = " + std::to_string(limit) + ")");
    }
}

// The frame is copied before the call returns, so the caller may reuse its buffer. A normal return
// says nothing of delivery: the datagram may have been dropped for a full queue.
void UdpSender::send(const Zul::Byte* frame, std::size_t size) {
    checkDatagramSize(size);
    bool mustPost = false;
    {
        std::lock_guard lock(mutex_);
        checkLocked();
        mustPost = queueLocked(frame, size);
    }
    if (mustPost) post();
}

void UdpSender::addBatchRequest(const Zul::Byte* body, std::size_t size) {
    checkBatchedSize(size);
    bool mustPost = false;
    {
        std::lock_guard lock(mutex_);
        checkLocked();
        mustPost = batchLocked(size, [&](Zul::Byte* p) { std::memcpy(p, body, size); });
    }
    if (mustPost) post();
}

void UdpSender::sendParts(const RequestParts& parts, bool batch) {
    // A batched request brings only its body, since the batch has a header of its own; a single
    // one needs the whole frame. In both cases the parts are written straight into their place,
    // with no buffer between.
    const std::size_t size = batch ? parts.bodySize() : parts.frameSize();
    batch ? checkBatchedSize(size) : checkDatagramSize(size);
    bool mustPost = false;
    {
        std::lock_guard lock(mutex_);
        checkLocked();
        if (batch) {
            mustPost = batchLocked(size, [&](Zul::Byte* p) { parts.writeBody(p); });
        } else {
            mustPost = queueLocked(size, [&](Zul::Byte* p) { parts.writeFrame(p); });
        }
    }
    if (mustPost) post();
}

void UdpSender::flushBatch(bool raise) {
    bool mustPost = false;
    {
        std::lock_guard lock(mutex_);
        // Comes before checkLocked, so a flush with nothing to send neither opens the socket nor
        // raises an earlier error.
        if (batchCount_ == 0) return;
        try {
            checkLocked();
        } catch (const Zul::LocalException&) {
            // Without raise the error is swallowed and the batch stays where it is.
            if (raise) throw;
            return;
        }
        mustPost = queueBatchLocked();
    }
    if (mustPost) post();
}

// Takes no more requests and drops the unfinished batch, but leaves queued_ alone: a run under way
// still sends it. abort is the one that discards the queue.
void UdpSender::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    batch_.clear();
    batchCount_ = 0;
}

// running_ stays set from the claim in queueLocked until stopLocked, also while the run waits in
// the pool or for room in the socket, so this tells of the whole run and not of a busy thread.
bool UdpSender::idle() const {
    std::lock_guard lock(mutex_);
    return !running_;
}

void UdpSender::abort() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    aborted_ = true;
    // sending_ is left alone, since a run may be reading it without the lock; the run clears it
    // itself when it sees aborted_.
    queued_.clear();
    queuedSizes_.clear();
    // Without a run, or with one waiting for room (the close ends the
    // wait), nothing uses the socket now; a running run closes it itself.
    if (!running_ || waiting_) {
        std::error_code ignored;
        socket_.close(ignored);
    }
}

// Needs mutex_ held. Ends the claim on the run, so the next datagram queued starts a new one.
// After an abort it also closes the socket, which abort leaves open while a run is using it.
void UdpSender::stopLocked() {
    running_ = false;
    waiting_ = false;
    if (aborted_) {
        std::error_code ignored;
        socket_.close(ignored);
    }
}

// Since one run exists at a time, sending_, sendingSizes_, next_ and nextOffset_ are used here
// without mutex_. They are members so that a run that stops for its turn or for room goes on later
// at the same datagram.
void UdpSender::run() {
    std::size_t sent = 0;
    while (true) {
        if (next_ == sendingSizes_.size() || aborted_) {
            sending_.clear();
            sendingSizes_.clear();
            next_ = 0;
            nextOffset_ = 0;
            std::string warning;
            bool done = false;
            {
                std::lock_guard lock(mutex_);
                // Built under the lock because callers raise the drop counts too; the warning
                // itself is logged after the lock is released.
                warning = droppedText();
                // The look at the queue and the clearing of running_ share one lock. Were they
                // apart, a caller could queue a datagram in between, see a run still going and
                // post none, and the datagram would lie there.
                if (queuedSizes_.empty() || aborted_) {
                    done = true;
                    trim(queued_, queuedSizes_);
                    trim(sending_, sendingSizes_);
                    stopLocked();
                } else {
                    // Takes the whole queue in one step and hands the emptied buffers back with
                    // their capacity. Callers have the full queueMax_ again while this batch goes
                    // out.
                    sending_.swap(queued_);
                    sendingSizes_.swap(queuedSizes_);
                }
            }
            if (!warning.empty()) instance_->rateLimitedWarning("datagram-send", warning);
            if (done) {
                // The last proxy went while this run sent: the sender can go.
                if (unused() && !aborted_) instance_->releaseUdpSenders();
                return;
            }
        }
        // Goes to the back of the pool's queue, so one busy sender does not hold a thread.
        // running_ stays set, and no caller posts a second run.
        if (sent >= kRunMax) {
            post();
            return;
        }
        const int n = sendSome();
        if (n < 0) {
            std::lock_guard lock(mutex_);
            // An abort that came before waiting_ was set left the socket to this run, so the run
            // must go on to its end and close it.
            if (aborted_) continue;  // ends the run above
            waiting_ = true;
            // Started under the same lock that sets waiting_: an abort that sees waiting_ finds
            // the wait in place, and its close of the socket ends it.
            socket_.async_wait(asio::socket_base::wait_write,
                               [self = UdpSenderPtr(this)](const std::error_code&) { self->onRoom(); });
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Called when the socket has room and also when the wait failed or was cancelled, hence the error
// is not looked at. The sending goes back to the pool and does not happen here on the I/O thread.
void UdpSender::onRoom() {
    {
        std::lock_guard lock(mutex_);
        waiting_ = false;
        if (aborted_) {
            stopLocked();
            return;
        }
    }
    post();
}

// Gives the number of datagrams dealt with, sent or lost; 0 when the same ones should be tried
// again at once; -1 when the socket has no room. Call it with at least one datagram left in
// sending_. It takes mutex_ itself to note a failure, so the caller must not hold it.
int UdpSender::sendSome() {
    // Each message of the call is one datagram, or a run of datagrams of one
    // size handed to the system's segmentation (UDP_SEGMENT), which sends
    // them as the same datagrams for about the cost of one.
    mmsghdr messages[kSendBatch];
    iovec parts[kSendBatch];
    alignas(cmsghdr) char controls[kSendBatch][CMSG_SPACE(sizeof(std::uint16_t))];
    // sendmmsg counts messages, not datagrams, so the size of each run is kept to move next_ by
    // the right number afterwards.
    std::size_t datagramsOf[kSendBatch];
    std::size_t count = 0;
    std::size_t at = next_;
    std::size_t offset = nextOffset_;
    // Walks on from next_ with local copies, since how much the system takes is known only after
    // the call. Sizes 1200, 1200, 1200, 500, 500 become two messages, of 3600 and 1000 bytes, when
    // joining is on.
    while (count < kSendBatch && at < sendingSizes_.size()) {
        const std::uint32_t size = sendingSizes_[at];
        std::size_t run = 1;
        if (size <= segmentSizeMax_) {
            // Both bounds apply. Datagrams of 1400 bytes stop at 46, as 47 would make 65800 bytes;
            // those of 1000 bytes stop at 64, with 64000.
            while (at + run < sendingSizes_.size() && run < kSegmentsMax && sendingSizes_[at + run] == size &&
                   (run + 1) * size <= kSegmentedMax) {
                ++run;
            }
        }
        messages[count] = mmsghdr{};
        parts[count].iov_base = sending_.data() + offset;
        parts[count].iov_len = run * size;
        messages[count].msg_hdr.msg_iov = &parts[count];
        messages[count].msg_hdr.msg_iovlen = 1;
        // A lone datagram goes without the control message, so it also works where the system
        // knows no segmentation.
        if (run > 1) {
            msghdr& h = messages[count].msg_hdr;
            h.msg_control = controls[count];
            h.msg_controllen = sizeof controls[count];
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = IPPROTO_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            // Fits 16 bits, because a run longer than one needs a size of at most segmentSizeMax_,
            // which starts at 32500 and only falls.
            const auto segment = static_cast<std::uint16_t>(size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        datagramsOf[count] = run;
        ++count;
        at += run;
        offset += run * size;
    }
    const int n = ::sendmmsg(socket_.native_handle(), messages, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) {
        std::size_t datagrams = 0;
        std::size_t bytes = 0;
        // The system may take fewer messages than offered. Just the first n are counted; the rest
        // are built again by the next call.
        for (int k = 0; k < n; ++k) {
            datagrams += datagramsOf[k];
            bytes += parts[k].iov_len;
        }
        next_ += datagrams;
        nextOffset_ += bytes;
        instance_->counters().messagesOut(datagrams);
        instance_->counters().sent(bytes);
        return static_cast<int>(datagrams);
    }
    // sendmmsg fails only if its first message fails; an error further on shows as a short count
    // and comes back on the next call. So the error concerns the datagrams at next_. A count of 0
    // is treated as no room.
    const int error = n < 0 ? errno : EAGAIN;
    if (error == EAGAIN || error == EWOULDBLOCK) return -1;
    if (error == EINTR) return 0;
    if (datagramsOf[0] > 1) {
        // The path takes no segments of this size (larger than its MTU), or
        // none at all: send them one by one from now on.
        const bool sizeRefused = error == EINVAL || error == EMSGSIZE;
        // If 1400 is refused for its size, the bound becomes 1399 and smaller datagrams are still
        // joined. Any other error sets it to 0 and ends joining for this sender. Nothing is
        // skipped: the next call sends the same datagrams again.
        segmentSizeMax_ = sizeRefused ? sendingSizes_[next_] - 1 : 0;
        return 0;
    }
    // This datagram is lost. A refusal (the peer's port was closed when an
    // earlier datagram came) is what datagrams risk anyway; anything else
    // is also raised to the next caller.
    nextOffset_ += sendingSizes_[next_];
    // Comes after the offset has moved, which needs the size of the lost datagram.
    ++next_;
    instance_->counters().datagramDropped();
    if (error != ECONNREFUSED) {
        std::lock_guard lock(mutex_);
        ++droppedFailed_;
        // Kept beside failure_, which checkLocked clears when it raises it: the warning may come
        // later and still needs the reason.
        lastError_ = error;
        failure_ = error;
    }
    return 1;
}

std::string UdpSender::droppedText() {
    if (droppedFull_ == 0 && droppedFailed_ == 0) return {};
    if (!dropWarnings_.allow()) return {};
    std::string text = "dropped datagrams to " + endpoint_.toString() + ":";
    if (droppedFull_ > 0) {
        text += " " + std::to_string(droppedFull_) +
                " found the send queue full (Zul.UDP.SendQueueMax = " + std::to_string(queueMax_ / 1024) + " KiB)";
    }
    if (droppedFailed_ > 0) {
        text += std::string(droppedFull_ > 0 ? ";" : "") + " " + std::to_string(droppedFailed_) +
                " could not be sent (" + std::error_code(lastError_, std::system_category()).message() + ")";
    }
    droppedFull_ = 0;
    droppedFailed_ = 0;
    return text;
}

namespace {
thread_local UdpReceiver* tReceiving = nullptr;
}  // namespace

UdpReceiver* UdpReceiver::readingOnThisThread() noexcept { return tReceiving; }

bool UdpReceiver::holdForHandOvers() { return handOvers_.hold(instance_->settings().handOverPendingMax); }

void UdpReceiver::handOverDone() {
    if (handOvers_.done(instance_->settings().handOverPendingMax)) {
        asio::post(strand_, [self = UdpReceiverPtr(this)] { self->receive(); });
    }
}

UdpReceiver::UdpReceiver(const InstancePtr& instance, const ObjectAdapterIPtr& adapter, const Endpoint& endpoint)
    : instance_(instance),
      adapter_(adapter),
      bound_(endpoint),
      io_(instance->nextIo()),
      strand_(asio::make_strand(io_)),
      socket_(io_),
      lossWarnings_(std::chrono::milliseconds(instance->settings().warnIntervalMs)),
      queue_(instance->settings().dispatchQueueMax,
             [this] { asio::post(strand_, [self = UdpReceiverPtr(this)] { self->receive(); }); }) {
    try {
        const asio::ip::udp::endpoint local(resolveHost(instance->io(), endpoint.host),
                                            static_cast<unsigned short>(endpoint.port));
        socket_.open(local.protocol());
        socket_.set_option(asio::socket_base::reuse_address(true));
        setReceiveBuffer();
        socket_.bind(local);
        socket_.non_blocking(true);  // for the reads of readWaiting()
        // The system's count of what it dropped, with each datagram read;
        // and datagrams of one size that came together (a sender's
        // segmentation) in one read, where the system can.
        const int on = 1;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        if (instance->settings().udpSegmentation) {
            ::setsockopt(socket_.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
        }
        bound_.port = socket_.local_endpoint().port();
    } catch (const std::system_error& ex) {
        throw Zul::InitializationException(__FILE__, __LINE__,
                                           "cannot listen on " + endpoint.toString() + ": " + ex.code().message() +
                                               "; choose another address or port");
    }
}

UdpReceiver::~UdpReceiver() = default;

void UdpReceiver::setReceiveBuffer() {
    const std::size_t wanted = instance_->settings().udpReceiveBufferSize;
    if (wanted == 0) return;
    std::error_code ec;
    socket_.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(wanted)), ec);
    asio::socket_base::receive_buffer_size got;
    if (!ec) socket_.get_option(got, ec);
    // The system caps the size (net.core.rmem_max) and reports twice what
    // it grants.
    const std::size_t granted = ec ? 0 : static_cast<std::size_t>(got.value()) / 2;
    // With 4194304 bytes wanted and a system limit of 212992, the system reports 425984, so 212992
    // were granted and the warning says 208 KiB against 4096. A size that was not set explicitly
    // draws no warning. If an option call failed, the grant counts as 0.
    if (granted < wanted && instance_->settings().udpReceiveBufferSizeSet) {
        Zul::Warning(instance_->logger())
            << "the receive buffer of " << bound_.toString() << " is " << granted / 1024
            << " KiB, below Zul.UDP.ReceiveBufferSize = " << wanted / 1024
            << " KiB: raise the system's limit (sysctl net.core.rmem_max) to keep bursts of datagrams";
    }
}

std::string UdpReceiver::toString() const { return "udp local " + bound_.address(); }

void UdpReceiver::start() {
    asio::post(strand_, [self = UdpReceiverPtr(this)] { self->receive(); });
}

void UdpReceiver::close() {
    asio::post(strand_, [self = UdpReceiverPtr(this)] {
        std::error_code ignored;
        self->socket_.close(ignored);
        self->queue_.clear();
        std::lock_guard lock(self->mutex_);
        self->adapter_ = nullptr;  // a paused receiver has no read to end
    });
}

void UdpReceiver::receive() {
    // A resume that drain posted can arrive after close has shut the socket.
    if (!socket_.is_open()) return;
    // Holds the largest datagram there can be, and also what the system joins into one read.
    buffer_.resize(65536);
    // A look of zero bytes at the next datagram, which waits on the reactor
    // when none is there; readWaiting() then reads it and those behind it.
    socket_.async_receive(
        asio::buffer(buffer_.data(), 0), asio::socket_base::message_peek,
        asio::bind_executor(strand_, [self = UdpReceiverPtr(this)](const std::error_code& ec, std::size_t) {
            // The end of the read loop: no further receive is started, so the buffer's 64 KiB are
            // given back.
            if (ec == asio::error::operation_aborted || !self->socket_.is_open()) {
                Zul::ByteSeq().swap(self->buffer_);
                std::lock_guard lock(self->mutex_);
                self->adapter_ = nullptr;  // the adapter is gone or going
                return;
            }
            // Any other error skips the reading and just starts the next wait.
            if (!ec) {
                self->readWaiting();
                // A full dispatch queue stops the reading until the pool
                // has taken it, and so do the read's hand-overs to other
                // reactors until enough of them have run; meanwhile the
                // socket's buffer holds what comes (and the system drops
                // what does not fit, counted).
                if (!self->deliver()) return;
            }
            self->receive();
        }));
}

void UdpReceiver::readWaiting() {
    // The datagrams that wait, without a wait on the reactor each: a burst
    // is read here and handed on as one, up to half the dispatch queue's
    // bound.
    const int fd = socket_.native_handle();
    for (std::size_t k = 0; k < kReadMax && requestsBytes_ < instance_->settings().dispatchQueueMax / 2; ++k) {
        iovec part{buffer_.data(), buffer_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < 0) return;        // nothing more waits, or a failure the next receive sees
        std::size_t segment = 0;  // the datagrams' size, when the system joined several
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t total = 0;
                std::memcpy(&total, CMSG_DATA(c), sizeof total);
                noteOverflow(total);
            } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) segment = static_cast<std::size_t>(size);
            }
        }
        onRead(static_cast<std::size_t>(n), segment);
    }
}

void UdpReceiver::onRead(std::size_t n, std::size_t segment) {
    instance_->counters().received(n);
    // One copy for all the datagrams of the read, which their requests
    // share.
    const SharedBytes chunk = makeSharedBytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    if (segment == 0 || segment >= n) {
        onDatagram(chunk, chunk->data(), n);
        return;
    }
    for (std::size_t at = 0; at < n; at += segment) onDatagram(chunk, chunk->data() + at, std::min(segment, n - at));
}

void UdpReceiver::noteOverflow(std::uint32_t total) {
    // The system's count of the datagrams it dropped at this socket.
    const std::uint32_t lost = total - overflowSeen_;
    if (lost == 0) return;
    overflowSeen_ = total;
    instance_->counters().datagramsLost(lost);
    lostSinceWarning_ += lost;
    if (!lossWarnings_.allow()) return;  // counted into the next warning
    const std::uint64_t n = std::exchange(lostSinceWarning_, 0);
    // A run of datagrams that the system joined is dropped, and counted,
    // as one.
    const char* atLeast = instance_->settings().udpSegmentation ? "at least " : "";
    instance_->rateLimitedWarning(
        "datagram-lost", "lost " + std::string(atLeast) + std::to_string(n) + (n == 1 ? " datagram" : " datagrams") +
                             " on " + toString() + ": the receive buffer was full (Zul.UDP.ReceiveBufferSize = " +
                             std::to_string(instance_->settings().udpReceiveBufferSize / 1024) +
                             " KiB); they came faster than they were dispatched");
}

void UdpReceiver::onDatagram(const SharedBytes& chunk, const Zul::Byte* data, std::size_t n) {
    instance_->counters().messageIn();
    std::vector<IncomingRequest>& requests = requests_;
    const std::size_t before = requests.size();
    try {
        if (n < kHeaderSize) {
            throw Zul::IllegalMessageSizeException(
                __FILE__, __LINE__, "datagram of " + std::to_string(n) + " bytes is shorter than a header");
        }
        const FrameHeader h = parseHeader(data, instance_->settings().messageSizeMax);
        if (h.size != n) {
            throw Zul::IllegalMessageSizeException(
                __FILE__, __LINE__, "datagram of " + std::to_string(n) + " bytes announces " + std::to_string(h.size));
        }
        // Decoded in place; what a malformed datagram added is taken out
        // below.
        if (h.type == MessageType::Request) {
            IncomingRequest& request = requests.emplace_back();
            request.chunk = chunk;
            decodeRequest(data + kHeaderSize, n - kHeaderSize, request.header);
            if (request.header.requestId != 0) {
                throw Zul::ProtocolException(__FILE__, __LINE__, "a datagram cannot carry a twoway request");
            }
        } else if (h.type == MessageType::BatchRequest) {
            decodeBatch(data + kHeaderSize, n - kHeaderSize, [&]() -> RequestHeader& {
                IncomingRequest& request = requests.emplace_back();
                request.chunk = chunk;
                return request.header;
            });
        } else {
            throw Zul::ProtocolException(__FILE__, __LINE__,
                                         "a datagram must carry a request or a batch, not message type " +
                                             std::to_string(static_cast<int>(h.type)));
        }
        for (std::size_t k = before; k < requests.size(); ++k) requestsBytes_ += requests[k].footprint();
    } catch (const Zul::LocalException& ex) {
        requests.resize(before);
        instance_->rateLimitedWarning("datagram",
                                      "dropped a malformed datagram on " + toString() + ": " + instance_->describe(ex));
    }
}

bool UdpReceiver::deliver() {
    std::vector<IncomingRequest>& requests = requests_;
    requestsBytes_ = 0;
    if (requests.empty()) return true;
    ObjectAdapterIPtr adapter;
    {
        std::lock_guard lock(mutex_);
        adapter = adapter_;
    }
    // Only this strand pushes, so an idle queue stays idle while the
    // requests are dispatched here.
    if (adapter && adapter->dispatchesOnIoThread() && queue_.idle()) {
        {
            // Dispatched here, on the I/O thread, what the requests send
            // leaving in one write per connection. Set until the cork has
            // ended: what the tasks left for the read's end
            // (ReadScope::atEnd) post counts for this receiver too.
            struct Reading {
                UdpReceiver* const outer;
                ~Reading() { tReceiving = outer; }
            } reading{std::exchange(tReceiving, this)};
            HandOverReadScope handOvers;  // what the read posts counts once, when the cork has ended
            WriteCork cork;
            for (auto& r : requests) dispatchRequest(*adapter, Zul::ConnectionPtr(this), r);
        }
        requests.clear();
        return !holdForHandOvers();  // handOverDone resumes
    }
    const DispatchQueue::Pushed pushed = queue_.push(requests);
    if (pushed.startDrain) instance_->dispatchPool().post([self = UdpReceiverPtr(this)] { self->drain(); });
    return pushed.keepReading;
}

void UdpReceiver::drain() {
    ObjectAdapterIPtr adapter;
    std::vector<IncomingRequest> items;
    while (queue_.take(items)) {
        if (!adapter) {
            // Read once on the pool thread; the strand may clear it later.
            std::lock_guard lock(mutex_);
            adapter = adapter_;
        }
        if (!adapter) continue;  // closed: what was queued is dropped
        WriteCork cork;
        for (auto& r : items) dispatchRequest(*adapter, Zul::ConnectionPtr(this), r);
    }
}

}  // namespace ZulInternal
