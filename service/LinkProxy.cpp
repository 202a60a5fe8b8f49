#include "LinkProxy.h"

#include <Zul/Logger.h>
#include <Zul/Proxy.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "LogText.h"

namespace Corvane {

namespace {

// A forward parameter buffer grown past this by a large event is given
// back after it.
constexpr std::size_t kKeepParamsBytes = 256 * 1024;
// Events lost to the hold's bounds outside an outage are logged at most
// this often.
constexpr auto kLossWarningPeriod = std::chrono::seconds(10);

// A time on eventClockMs()'s clock, as the question limiter takes it.
ZulUtil::RateLimiter::Clock::time_point onEventClock(std::int64_t ms) {
    return ZulUtil::RateLimiter::Clock::time_point(std::chrono::milliseconds(ms));
}

// The failure in one line: its name and, for the common kinds, what it
// means, without the source position.
std::string describe(const Zul::LocalException& ex, const std::string& timeoutKey) {
    if (dynamic_cast<const Zul::TimeoutException*>(&ex) && !dynamic_cast<const Zul::ConnectTimeoutException*>(&ex) &&
        !dynamic_cast<const Zul::ConnectionTimeoutException*>(&ex)) {
        return "no answer within " + timeoutKey;
    }
    std::string text = ex.zul_name();
    if (auto* sys = dynamic_cast<const Zul::SyscallException*>(&ex); sys && sys->error != 0) {
        text += " (" + std::string(std::strerror(sys->error)) + ")";
    }
    return text;
}

std::string describe(std::exception_ptr failure, const std::string& timeoutKey) {
    try {
        std::rethrow_exception(failure);
    } catch (const Zul::LocalException& ex) {
        return describe(ex, timeoutKey);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

Zul::ByteSeq forwardHead() {
    Zul::ByteSeq head;
    Zul::encodeRequestHead(head, "forward", Zul::OperationMode::Normal, Zul::Context());
    return head;
}

std::string events(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " event" : " events"); }

}  // namespace

LinkProxy::LinkProxy(const CorvaneInternal::TopicLinkPrx& targetPrx, const DeliverySettings& settings,
                     const MemoryBudgetPtr& memory, const TraceLevelsPtr& traceLevels, const LinkMonitorPtr& monitor)
    : DeliveryQueue(SharedDeliverySettingsPtr(new SharedDeliverySettings(settings.forLink())), memory),
      targetPrx_(targetPrx),
      forwardPrx_(targetPrx->zul_oneway()),
      checkPrx_(targetPrx->zul_twoway()->zul_timeout(settings.linkTimeoutMs)),
      traceLevels_(traceLevels),
      monitor_(monitor),
      name_(Zul::identityToString(targetPrx->zul_getIdentity())),
      forwardHead_(forwardHead()),
      notice_(new UnwrittenNotice(this)),
      // The first forward asks at once whether the downstream object
      // exists: a fresh limiter lets the first question go.
      questions_(std::chrono::milliseconds(settings.linkRetryIntervalMs)),
      overflowWarnings_(kLossWarningPeriod) {}

LinkProxy::~LinkProxy() {
    notice_->detach();
    closeMemoryAccount();
}

void LinkProxy::UnwrittenNotice::unsent(std::int64_t requests, const Zul::LocalException& reason) noexcept {
    // Told without the lock: a link that is ending is left alone (its
    // count is already zero).
    LinkProxyPtr link;
    {
        ZulUtil::Mutex::Lock sync(mutex_);
        if (link_ && link_->tryIncRef()) {
            link = link_;
            link_->decRef();  // the handle holds it now
        }
    }
    if (!link) return;
    try {
        link->unwritten(requests, reason);
    } catch (const std::exception& ex) {
        // Out of memory: the forwards stay counted as perhaps not arrived.
        Zul::Warning(link->traceLevels_->logger)
            << "link " << link->name_ << ": " << events(static_cast<std::uint64_t>(requests))
            << " that the connection never wrote cannot be held again: " << ex.what();
    }
}

void LinkProxy::UnwrittenNotice::detach() noexcept {
    ZulUtil::Mutex::Lock sync(mutex_);
    link_ = nullptr;
}

void LinkProxy::keepHandedLocked(const EventPtr& event, std::size_t bytes) {
    // A connection holds the notice while it holds forwards of this link
    // that it has not written, and lets go of it once it has written them:
    // held by this link alone, it has none of them, and those kept can
    // never come back.
    if (notice_->refCount() == 1) {
        handed_.clear();
        handedBytes_ = 0;
    }
    handed_.push_back(Handed{event, bytes, period_, flushing_ ? outages_ : 0});
    handedBytes_ += bytes;
    // What the connection has not written fits in its buffer: a forward
    // with more than that behind it was written.
    while (handedBytes_ - handed_.front().bytes > settings().linkUnwrittenMaxBytes) {
        handedBytes_ -= handed_.front().bytes;
        handed_.pop_front();
    }
}

void LinkProxy::confirmHandedLocked(std::uint64_t after) {
    while (handed_.size() > after) {
        handedBytes_ -= handed_.front().bytes;
        handed_.pop_front();
    }
    if (handed_.empty()) handed_.release();
}

void LinkProxy::unwritten(std::int64_t requests, const Zul::LocalException& reason) {
    // One notice at a time, so that what each puts back goes in front of
    // what a later connection's notice put back before it.
    ZulUtil::Mutex::Lock order(noticeMutex_);
    std::vector<Entry> back;
    std::optional<std::uint64_t> began;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        if (closed_ || gone()) return;
        // The connection writes in order: what it did not write are the
        // last forwards it took, and those taken back by an earlier notice
        // are no longer among handed_.
        const std::size_t n = std::min(static_cast<std::size_t>(std::max<std::int64_t>(requests, 0)), handed_.size());
        back.resize(n);
        const bool inOutage = outage_ || flushing_;
        for (std::size_t i = n; i-- > 0;) {
            Handed& h = handed_.back();
            // Held now: no longer among those that may not have arrived,
            // and delivered only once it goes again.
            if (h.period == period_) {
                if (sent_ > confirmed_) --sent_;
            } else if (inOutage && unconfirmed_ > 0) {
                --unconfirmed_;
            }
            if (inOutage && h.flushedIn == outages_ && delivered_ > 0) {
                --delivered_;
            }
            back[i] = Entry{std::move(h.event), nullptr};
            handedBytes_ -= h.bytes;
            handed_.pop_back();
        }
        if (!outage_) began = beginOutageLocked(eventClockMs());
    }
    if (began) announceOutage(describe(reason, settings().prefix + "Link.Timeout"), *began);
    const std::vector<Entry> refused = holdAgain(std::move(back));
    if (refused.empty()) return;
    ZulUtil::Mutex::Lock sync(stateMutex_);
    lostTotal_.add(refused.size());
    if (outage_ || flushing_) lost_ += refused.size();
}

void LinkProxy::forward(const EventPtr& event) {
    if (inOutage()) check();
    publish(event);
}

bool LinkProxy::confirmDueLocked(std::int64_t now, std::uint64_t& epoch, std::uint64_t& sent) {
    if (confirming_ || outage_ || confirmed_ == sent_ || !questions_.allow(onEventClock(now))) return false;
    confirming_ = true;
    epoch = epoch_;
    sent = sent_;
    return true;
}

void LinkProxy::encode(const Event& event) {
    params_.clear();
    params_.write(event.op);
    params_.write(event.mode);
    params_.writeSize(event.data().size());
    params_.writeRaw(event.data().data(), event.data().size());
    params_.write(event.context);
}

bool LinkProxy::deliver(const EventPtr& event, DeliveryTally*, const std::function<void()>& onSpace) {
    if (gone()) return true;
    const std::int64_t now = eventClockMs();
    std::string endLine;
    bool aged = false;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        if (closed_) return true;
        if (outage_) {
            // The connection gave room back while the link is held: the
            // queue waits again, for the end of the outage.
            resume_ = onSpace;
            return false;
        }
        aged = now - event->madeMs > settings().linkHoldTimeMs;
        if (aged) endLine = lostLocked("waited longer than the link may hold them");
    }
    if (aged) {
        if (!endLine.empty()) Zul::Warning(traceLevels_->logger) << endLine;
        return true;
    }

    encode(*event);
    const std::size_t forwardBytes = forwardHead_.size() + params_.bytes().size();
    bool sent = false;
    try {
        sent = forwardPrx_->zul_trySend(Zul::EncodedRequest{forwardHead_, params_.bytes()}, onSpace, notice_.get());
    } catch (const Zul::MemoryLimitException& ex) {
        // This event alone cannot cross: it is lost, the link is fine.
        Zul::Warning(traceLevels_->logger) << "link " << name_ << ": an event of " << event->data().size()
                                           << " bytes cannot be forwarded and is lost: " << ex.reason;
        {
            ZulUtil::Mutex::Lock sync(stateMutex_);
            lostTotal_.add();
            if (flushing_) {
                ++lost_;
                if (flushLeft_ > 0 && --flushLeft_ == 0) endLine = endOfFlushLocked();
            }
        }
        if (!endLine.empty()) Zul::Warning(traceLevels_->logger) << endLine;
        return true;
    } catch (const Zul::LocalException& ex) {
        // The connection failed: this event and the ones after it are held.
        std::optional<std::uint64_t> began;
        {
            ZulUtil::Mutex::Lock sync(stateMutex_);
            if (closed_) return true;
            resume_ = onSpace;
            if (!outage_) began = beginOutageLocked(now);
        }
        if (began) announceOutage(describe(ex, settings().prefix + "Link.Timeout"), *began);
        return false;
    }
    if (params_.bytes().capacity() > kKeepParamsBytes) Zul::ByteSeq().swap(params_.bytes());
    if (!sent) return false;

    bool confirm = false;
    bool wake = false;
    std::uint64_t epoch = 0;
    std::uint64_t sentNow = 0;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        ++sent_;
        keepHandedLocked(event, forwardBytes);
        if (flushing_) {
            ++delivered_;
            if (flushLeft_ > 0 && --flushLeft_ == 0) endLine = endOfFlushLocked();
        }
        confirm = confirmDueLocked(now, epoch, sentNow);
        // The monitor asks about the forwards that this check does not.
        wake = !watched_;
        watched_ = true;
    }
    if (!endLine.empty()) Zul::Warning(traceLevels_->logger) << endLine;
    if (wake) monitor_->wake();
    if (confirm) ask(Question::Confirm, epoch, sentNow);
    return true;
}

std::unique_ptr<Zul::LocalException> LinkProxy::overflowed(const EventPtr&, std::size_t, std::size_t) {
    std::string line;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        // Beyond the bounds: lost, and not one of the held events.
        if (outage_ || flushing_) {
            lostTotal_.add();
            ++lost_;
        } else {
            line = lostLocked("found the hold full");
        }
    }
    if (!line.empty()) Zul::Warning(traceLevels_->logger) << line;
    return nullptr;  // a link stays; only this event is dropped
}

void LinkProxy::giveBackMemory() {
    const std::uint64_t dropped = dropOldest();
    if (dropped == 0) return;
    std::string endLine;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        lostTotal_.add(dropped);
        if (outage_ || flushing_) {
            lost_ += dropped;
            const std::uint64_t held = std::min(dropped, flushLeft_);
            flushLeft_ -= held;
            if (flushing_ && held > 0 && flushLeft_ == 0) endLine = endOfFlushLocked();
        }
    }
    if (!endLine.empty()) Zul::Warning(traceLevels_->logger) << endLine;
}

std::string LinkProxy::lostLocked(const char* why) {
    lostTotal_.add();
    if (outage_ || flushing_) {
        ++lost_;
        if (flushing_ && flushLeft_ > 0 && --flushLeft_ == 0) return endOfFlushLocked();
        return {};
    }
    // The downstream answers but takes nothing: said at most once a period.
    if (!overflowWarnings_.allow()) return {};
    const std::uint64_t lost = overflowWarnings_.heldBack() + 1;  // those left out, and this one
    return "link " + name_ + ": " + events(lost) + " " + why + " and " + (lost == 1 ? "was" : "were") +
           " lost while the downstream connection took nothing (" + settings().linkHoldKeys() + ")";
}

std::optional<std::uint64_t> LinkProxy::beginOutageLocked(std::int64_t now) {
    ++epoch_;
    outage_ = true;
    const std::uint64_t unconfirmed = sent_ - confirmed_;
    sent_ = confirmed_ = 0;
    ++period_;
    watched_ = true;
    // What failed was this interval's connection attempt.
    questions_.restart(onEventClock(now));
    outageSince_.store(wallClockMillis(), std::memory_order_release);
    if (flushing_) {
        // The held events were going again: the same outage goes on.
        flushing_ = false;
        unconfirmed_ += unconfirmed;
        return std::nullopt;
    }
    ++outages_;
    began_ = std::chrono::steady_clock::now();
    unconfirmed_ = unconfirmed;
    delivered_ = lost_ = 0;
    return unconfirmed;
}

void LinkProxy::announceOutage(const std::string& cause, std::uint64_t unconfirmed) {
    // Forwards after the outage look for a connection again.
    forwardPrx_->zul_forgetDelegate();
    {
        Zul::Warning out(traceLevels_->logger);
        out << "link " << name_ << ": link topic publish failed: " << cause
            << "; the link stays and holds its events until the downstream topic answers again";
        if (unconfirmed > 0) out << " (" << events(unconfirmed) << " sent just before may not have arrived)";
    }
    monitor_->wake();
}

std::string LinkProxy::endOfFlushLocked() {
    flushing_ = false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took_).count();
    std::string line = "link " + name_ + ": the downstream topic answers again after " + std::to_string(ms / 1000) +
                       "." + std::to_string((ms % 1000) / 100) + " s; " + events(delivered_ + lost_) +
                       " held during the outage: " + std::to_string(delivered_) + " delivered, " +
                       std::to_string(lost_) + " lost";
    if (lost_ > 0) line += " (" + settings().linkHoldKeys() + ")";
    if (unconfirmed_ > 0) {
        line += "; " + events(unconfirmed_) + " sent just before it may not have arrived";
    }
    return line;
}

bool LinkProxy::check() {
    Question question = Question::Recovery;
    std::uint64_t epoch = 0;
    std::uint64_t sent = 0;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        if (closed_ || gone()) return watched_ = false;
        const std::int64_t now = eventClockMs();
        if (!outage_) {
            if (!confirming_ && confirmed_ == sent_) return watched_ = false;  // nothing to ask
            if (!confirmDueLocked(now, epoch, sent)) return true;
            question = Question::Confirm;
        } else {
            if (recovering_ || !questions_.allow(onEventClock(now))) return true;
            recovering_ = true;
            epoch = epoch_;
        }
    }
    ask(question, epoch, sent);
    return true;
}

void LinkProxy::ask(Question question, std::uint64_t epoch, std::uint64_t sent) {
    try {
        checkPrx_->zul_pingAsync([self = LinkProxyPtr(this), question, epoch, sent](std::exception_ptr failure) {
            self->answered(question, epoch, sent, failure);
        });
    } catch (...) {
        answered(question, epoch, sent, std::current_exception());
    }
}

void LinkProxy::answered(Question question, std::uint64_t epoch, std::uint64_t sent, std::exception_ptr failure) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Zul::ObjectNotExistException& ex) {
            fail(ex);
            return;
        } catch (...) {
        }
        // Any other failure: an outage goes on; while the link delivers,
        // the forwards sent before the question may not have arrived, and
        // an outage begins, unless another state came meanwhile.
        std::optional<std::uint64_t> began;
        {
            ZulUtil::Mutex::Lock sync(stateMutex_);
            (question == Question::Confirm ? confirming_ : recovering_) = false;
            if (question == Question::Confirm && epoch == epoch_ && !outage_ && !closed_) {
                began = beginOutageLocked(eventClockMs());
            }
        }
        if (began) announceOutage(describe(failure, settings().prefix + "Link.Timeout"), *began);
        return;
    }

    std::function<void()> resume;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        if (question == Question::Confirm) {
            confirming_ = false;
            if (epoch == epoch_ && !outage_) {
                confirmed_ = std::max(confirmed_, sent);
                confirmHandedLocked(sent_ - sent);
            }
            return;
        }
        recovering_ = false;
        if (closed_ || !outage_ || epoch != epoch_) return;
        ++epoch_;
        outage_ = false;
        flushing_ = true;
        took_ = std::chrono::steady_clock::now() - began_;
        outageSince_.store(0, std::memory_order_release);
        resume.swap(resume_);
    }
    // No delivery runs until resume(): what the queue holds now is what
    // the outage held.
    const std::size_t held = queuedEvents();
    std::string endLine;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        flushLeft_ = held;
        if (held == 0 && flushing_) endLine = endOfFlushLocked();
    }
    if (!endLine.empty()) Zul::Warning(traceLevels_->logger) << endLine;
    if (resume) resume();
    // Forwards put back while no delivery waited for the outage's end.
    deliverQueued();
}

void LinkProxy::fail(const Zul::ObjectNotExistException& ex) {
    if (gone_.exchange(true, std::memory_order_acq_rel)) return;
    std::function<void()> resume;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        outage_ = flushing_ = false;
        resume.swap(resume_);
        outageSince_.store(0, std::memory_order_release);
    }
    failNow(ex);
    if (resume) resume();  // the queue lets go of itself; it delivers nothing more
    if (traceLevels_->subscriberLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->subscriberCategory);
        out << name_ << ": link topic publish failed: "
            << describeFailure(ex, traceLevels_->subscriberLevel >= kLocationTraceLevel);
    }
    Zul::Warning out(traceLevels_->logger);
    out << "link " << name_ << " is dropped: the downstream topic no longer exists";
}

void LinkProxy::close() {
    std::function<void()> resume;
    {
        ZulUtil::Mutex::Lock sync(stateMutex_);
        if (closed_) return;
        closed_ = true;
        outage_ = flushing_ = false;
        resume.swap(resume_);
        outageSince_.store(0, std::memory_order_release);
        handed_.clear();
        handed_.release();
        handedBytes_ = 0;
    }
    notice_->detach();
    monitor_->remove(LinkProxyPtr(this));
    // The budget asks it nothing more: its give-back never runs on a proxy
    // that is ending.
    stopCharging();
    if (resume) resume();  // drops what is held, and the queue lets go of itself
}

}  // namespace Corvane
