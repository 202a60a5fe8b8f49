#include "QueuedProxy.h"

#include <ZulUtil/Exception.h>

#include <exception>
#include <string>

namespace Corvane {

QueuedProxy::~QueuedProxy() = default;

void QueuedProxy::publish(const EventPtr& event) {
    ZulUtil::Mutex::Lock sync(mutex_);
    if (exception_) exception_->raise();

    queue_.push_back(event);
    if (busy_) return;  // The running deliverer takes it.
    busy_ = true;

    try {
        while (!queue_.empty()) {
            delivering_.swap(queue_);
            sync.release();
            for (const EventPtr& e : delivering_) deliver(e);
            delivering_.clear();
            delivered();
            sync.acquire();
        }
    } catch (const Zul::LocalException& ex) {
        ZUL_ASSERT(!sync.acquired());
        // The events after the failed one are dropped without delivery.
        delivering_.clear();
        sync.acquire();
        busy_ = false;
        // A failure that is not kept leaves the events queued meanwhile for
        // the next publish, whose thread becomes the deliverer.
        if (keepFailure(ex)) exception_ = ex.cloneLocal();
        throw;
    } catch (...) {
        // Any other failure of a delivery (for instance memory running out)
        // leaves the order of delivery broken just as a middleware failure
        // does, so it fails the proxy the same way: busy_ is cleared, the
        // failure is kept as a Zul::UnknownException naming the cause, and
        // raised to the caller, whose subscriber turns it into its state.
        std::string what = "unknown failure";
        try {
            throw;
        } catch (const ZulUtil::Exception& other) {
            what = other.toString();
        } catch (const std::exception& other) {
            what = other.what();
        } catch (...) {
        }
        if (sync.acquired()) sync.release();
        delivering_.clear();
        sync.acquire();
        busy_ = false;
        auto failure = std::make_unique<Zul::UnknownException>(__FILE__, __LINE__,
                                                               "delivery failed: " + what);
        if (keepFailure(*failure)) exception_ = failure->cloneLocal();
        failure->raise();
    }
    busy_ = false;
}

}  // namespace Corvane
