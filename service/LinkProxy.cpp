/*
 * Encodes queued events into oneway forward calls and tracks whether the downstream object still
 * answers them. An event enters through deliver; after a run of deliveries check sends a twoway
 * ping whose result reaches checked, on the reply or at once if the ping cannot start. Send
 * failures, queue overflows and failed pings meet in beginOutage, which hands the link to the
 * monitor for further checks, and a ping that succeeds ends the outage. stateMutex_ guards the
 * outage flags and the count of the current outage, while gone_ is set once and never cleared.
 */
#include "LinkProxy.h"

#include <Zul/Logger.h>
#include <Zul/MarshalStream.h>

#include <cstring>

namespace Corvane {

namespace {

// The failure in one line: its name and, for the common kinds, what it
// means, without the source position.
std::string describe(const Zul::LocalException& ex) {
    // The two connection timeouts are excluded here, so they are reported by name: they mean that
    // no connection came about, not that the peer kept silent.
    if (dynamic_cast<const Zul::TimeoutException*>(&ex) && !dynamic_cast<const Zul::ConnectTimeoutException*>(&ex) &&
        !dynamic_cast<const Zul::ConnectionTimeoutException*>(&ex)) {
        return "no answer within Corvane.Link.Timeout";
    }
    std::string text = ex.zul_name();
    // An error code of 0 carries no system text, so then the name stands alone.
    if (auto* sys = dynamic_cast<const Zul::SyscallException*>(&ex); sys && sys->error != 0) {
        text += " (" + std::string(std::strerror(sys->error)) + ")";
    }
    return text;
}

// Rethrows to find the type behind the pointer. `failure` must not be null, which checked makes
// sure of before it calls this.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Zul::LocalException& ex) {
        return describe(ex);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

LinkProxy::LinkProxy(const CorvaneInternal::TopicLinkPrx& targetPrx, const DeliverySettings& settings,
                     const TraceLevelsPtr& traceLevels, const LinkMonitorPtr& monitor)
    : QueuedProxy(settings),
      targetPrx_(targetPrx),
      forwardPrx_(targetPrx->zul_oneway()),
      checkPrx_(targetPrx->zul_twoway()->zul_timeout(settings.linkTimeoutMs)),
      traceLevels_(traceLevels),
      monitor_(monitor),
      name_(Zul::identityToString(targetPrx->zul_getIdentity())) {}

bool LinkProxy::inOutage() const {
    ZulUtil::Mutex::Lock sync(stateMutex_);
    return outage_;
}

std::uint64_t LinkProxy::lostInOutage() const {
    ZulUtil::Mutex::Lock sync(stateMutex_);
    return lost_;
}

bool LinkProxy::deliver(const EventPtr& event, const std::function<void()>& onSpace) {
    if (gone()) return true;
    {
        // The lock ends with this block, before the event is encoded and sent. During an outage an
        // event is counted and dropped without the cost of encoding it.
        ZulUtil::Mutex::Lock sync(stateMutex_);
        if (outage_) {
            ++lost_;
            lostTotal_.add();
            return true;
        }
    }
    // The parameters of forward are encoded by hand, so the order is fixed: operation, mode, the
    // event's bytes as a size followed by raw data, then the context. Another order would be
    // misread downstream.
    Zul::ByteSeq params;
    {
        Zul::MarshalStream os;
        os.write(event->op);
        os.write(event->mode);
        os.writeSize(event->data().size());
        os.writeRaw(event->data().data(), event->data().size());
        os.write(event->context);
        params.swap(os.bytes());
    }
    try {
        // Normal is the mode of the forward call itself; the event's own mode travels inside
        // params.
        return forwardPrx_->zul_trySend("forward", Zul::OperationMode::Normal, params, Zul::Context(),
                                        onSpace);
    } catch (const Zul::MemoryLimitException& ex) {
        // This event alone cannot cross: it is lost, the link is fine.
        Zul::Warning out(traceLevels_->logger);
        out << "link " << name_ << ": an event of " << event->data().size()
            << " bytes cannot be forwarded and is lost: " << ex.reason;
        return true;
    } catch (const Zul::LocalException& ex) {
        // The outage must begin before the event is counted, because beginOutage sets lost_ to 0.
        // A failed forward followed by three dropped events thus gives 1 + 3 = 4 in the closing
        // log line. If an outage is already on, beginOutage changes nothing and the count just
        // grows.
        beginOutage(describe(ex));
        countLost();
        return true;
    }
}

std::unique_ptr<Zul::LocalException> LinkProxy::overflowed(const EventPtr&, std::size_t events,
                                                           std::size_t) {
    beginOutage("the downstream connection took no events while " + std::to_string(events) +
                " queued up (Corvane.Delivery.QueueMax, Corvane.Delivery.QueueSizeMax)");
    countLost();
    return nullptr;  // a link stays; only this event is dropped
}

// Counts one event twice over: lost_ starts again with each outage, lostTotal_ keeps the sum.
void LinkProxy::countLost() {
    ZulUtil::Mutex::Lock sync(stateMutex_);
    ++lost_;
    lostTotal_.add();
}

void LinkProxy::check() {
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        // Testing and setting checking_ under one lock lets only one of several concurrent callers
        // start a ping.
        if (checking_ || gone()) return;
        checking_ = true;
    }
    try {
        // The callback holds a handle, so the proxy lives until the result has been handled.
        checkPrx_->zul_pingAsync([self = LinkProxyPtr(this)](std::exception_ptr failure) { self->checked(failure); });
    } catch (...) {
        // A ping that could not be started goes the same way as a failed one. Otherwise checking_
        // would stay true and block later checks.
        checked(std::current_exception());
    }
}

// Handles three results: null for an answer, ObjectNotExistException for the end of the link, and
// anything else for an outage.
void LinkProxy::checked(std::exception_ptr failure) {
    if (!failure) {
        bool ended = false;
        std::uint64_t lost = 0;
        std::chrono::steady_clock::duration took{};
        {
            // The figures are copied under the lock so that the log line can be written after its
            // release.
            ZulUtil::Mutex::Lock sync(stateMutex_);
            checking_ = false;
            if (outage_) {
                ended = true;
                outage_ = false;
                lost = lost_;
                lost_ = 0;
                took = std::chrono::steady_clock::now() - outageSince_;
            }
        }
        outageClock_.end();
        // Checks also follow ordinary deliveries, so an answer without an outage is not logged.
        if (ended) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
            Zul::Warning out(traceLevels_->logger);
            // Tenths are cut off, not rounded: 12380 ms gives 12380 / 1000 = 12 and 380 / 100 = 3,
            // printed as 12.3 s.
            out << "link " << name_ << ": the downstream topic answers again after " << ms / 1000 << "."
                << (ms % 1000) / 100 << " s; " << lost << (lost == 1 ? " event was" : " events were")
                << " lost during the outage";
        }
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const Zul::ObjectNotExistException& ex) {
        // Set before outage_ is cleared: beginOutage tests both under the mutex, so it cannot open
        // a new outage for a vanished object in between.
        gone_.store(true, std::memory_order_release);
        {
            ZulUtil::Mutex::Lock sync(stateMutex_);
            checking_ = false;
            outage_ = false;
        }
        outageClock_.end();
        failNow(ex);
        if (traceLevels_->subscriberLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
            out << name_ << ": link topic publish failed: " << ex;
        }
        Zul::Warning out(traceLevels_->logger);
        out << "link " << name_ << " is dropped: the downstream topic no longer exists";
        return;
    } catch (...) {
    }
    {
        // Cleared before beginOutage gives the link to the monitor, whose next check would
        // otherwise return at once.
        ZulUtil::Mutex::Lock sync(stateMutex_);
        checking_ = false;
    }
    beginOutage(describe(failure));
}

void LinkProxy::beginOutage(const std::string& cause) {
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        // Makes the call harmless to repeat: of several failures in one outage, only the first
        // logs and adds the link to the monitor.
        if (outage_ || gone()) return;
        outage_ = true;
        outageSince_ = std::chrono::steady_clock::now();
        lost_ = 0;
    }
    outageClock_.begin();
    // Forwards after the outage look for a connection again.
    forwardPrx_->zul_forgetDelegate();
    {
        Zul::Warning out(traceLevels_->logger);
        out << "link " << name_ << ": link topic publish failed: " << cause
            << "; the link stays, and its events are lost until the downstream topic answers again";
    }
    monitor_->add(LinkProxyPtr(this));
}

}  // namespace Corvane
