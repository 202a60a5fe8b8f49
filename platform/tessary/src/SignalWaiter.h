#pragma once

#include <signal.h>

namespace Tessary {

// Turns SIGINT and SIGTERM into an ordinary wait: the constructor blocks
// both in the calling thread, so every thread created afterwards (the
// communicator's, the services') inherits the block and the signals stay
// pending until wait() takes one. No code runs in signal context. Owned by
// the host's main(); construct it before any other thread starts.
class SignalWaiter {
public:
    SignalWaiter();
    // Restores the calling thread's previous signal mask.
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    // Blocks until SIGINT or SIGTERM is pending (returns at once when one
    // arrived earlier) and returns its number.
    int wait();

private:
    sigset_t signals_;
    sigset_t previous_;
};

}  // namespace Tessary
