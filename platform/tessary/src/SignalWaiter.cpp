#include "SignalWaiter.h"

#include <Zul/LocalException.h>
#include <pthread.h>

#include <cerrno>

namespace Tessary {

SignalWaiter::SignalWaiter() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    const int error = pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    if (error != 0) {
        throw Zul::SyscallException(__FILE__, __LINE__, error);
    }
}

SignalWaiter::~SignalWaiter() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int SignalWaiter::wait() {
    for (;;) {
        int signal = 0;
        const int error = sigwait(&signals_, &signal);
        if (error == 0) {
            return signal;
        }
        if (error != EINTR) {
            throw Zul::SyscallException(__FILE__, __LINE__, error);
        }
    }
}

}  // namespace Tessary
