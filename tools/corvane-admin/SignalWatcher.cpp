#include "SignalWatcher.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "StopRequest.h"

namespace CorvaneAdmin {
namespace {

// SIGUSR2 only wakes the thread for the destructor.
sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

SignalWatcher::SignalWatcher(Unclaimed unclaimed) : unclaimed_(std::move(unclaimed)) {
    sigset_t set = watchedSignals();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot block signals");
    }
    // Started last, in the constructor body, so run() finds every member initialized.
    thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
}

void SignalWatcher::run() {
    sigset_t set = watchedSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        Unclaimed unclaimed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            if (signal == SIGUSR2) continue;
            if (claimed_ != nullptr) {
                // Requested with mutex_ held: ~Claim waits for the same mutex, so the StopRequest
                // cannot be released by its owner midway.
                claimed_->request();
                continue;
            }
            unclaimed = unclaimed_;
        }
        // Called without mutex_, so a slow callback holds up no Claim.
        if (unclaimed) unclaimed(signal);
    }
}

SignalWatcher::Claim::Claim(SignalWatcher& watcher, StopRequest& stop) : watcher_(watcher) {
    std::lock_guard<std::mutex> lock(watcher_.mutex_);
    previous_ = watcher_.claimed_;
    watcher_.claimed_ = &stop;
}

SignalWatcher::Claim::~Claim() {
    std::lock_guard<std::mutex> lock(watcher_.mutex_);
    watcher_.claimed_ = previous_;
}

}  // namespace CorvaneAdmin
