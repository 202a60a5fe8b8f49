#include "EventListener.h"

#include <Zul/ObjectAdapter.h>

#include "StopRequest.h"

namespace CorvaneAdmin {

EventListener::EventListener(EventFormatter formatter, std::ostream& out, std::uint64_t limit,
                             std::shared_ptr<StopRequest> stop)
    : formatter_(formatter), limit_(limit), stop_(std::move(stop)), out_(out) {}

bool EventListener::zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq&, const Zul::Current& current) {
    ReceivedEvent event;
    event.time = std::chrono::system_clock::now();
    event.operation = current.operation;
    event.mode = current.mode;
    event.context = current.ctx;
    event.data = inParams;
    std::string line = formatter_.format(event);

    bool reachedLimit = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (limit_ != 0 && received_ >= limit_) return true;
        ++received_;
        out_ << line << '\n';
        out_.flush();
        reachedLimit = limit_ != 0 && received_ == limit_;
    }
    if (reachedLimit) stop_->request();
    return true;
}

std::uint64_t EventListener::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

}  // namespace CorvaneAdmin
