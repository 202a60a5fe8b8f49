#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace CorvaneAdmin {

class StopRequest;

// Turns SIGINT, SIGTERM and SIGHUP into ordinary calls on an ordinary
// thread: the constructor blocks the signals in the calling thread, so every
// thread started afterwards inherits the mask, and starts a thread that
// takes them with sigwait. No work is ever done in a signal handler.
//
// While a StopRequest is claimed (a listen in progress), a signal requests
// it; otherwise the signal goes to the `unclaimed` callback, on the signal
// thread.
//
// Made once by main() before any other thread exists; claim and unclaim may
// be called from any thread.
class SignalWatcher {
public:
    using Unclaimed = std::function<void(int signal)>;

    // REQUIRES: no other thread of the process has been started yet.
    explicit SignalWatcher(Unclaimed unclaimed);
    // Stops and joins the signal thread; the signals stay blocked.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Signals go to `stop` until the Claim ends.
    class Claim {
    public:
        Claim(SignalWatcher& watcher, StopRequest& stop);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        SignalWatcher& watcher_;
        StopRequest* previous_;
    };

private:
    void run();

    Unclaimed unclaimed_;
    std::mutex mutex_;
    StopRequest* claimed_ = nullptr;  // guarded by mutex_
    bool stopping_ = false;           // guarded by mutex_
    std::thread thread_;
};

}  // namespace CorvaneAdmin
