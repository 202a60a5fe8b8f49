#pragma once

#include <Zul/Config.h>
#include <Zul/LocalException.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ZulInternal {

// A twoway request waiting for its reply. Shared by the caller (which waits)
// and the connection (which completes it from an I/O thread).
struct ReplyWaiter {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    std::atomic<bool> ready{false};  // `done`, for a caller that watches without the mutex
    std::int32_t requestId = 0;
    std::uint64_t streamOffset = 0;  // where its bytes start in the connection's stream
    std::size_t frameSize = 0;       // how many bytes it takes there
    Zul::ByteSeq reply;              // the Reply frame's body
    std::unique_ptr<Zul::LocalException> failure;
    bool mayHaveReached = false;  // the failure came after its bytes were handed to the socket
    // For an asynchronous request: called once, with `mutex` released,
    // on the thread that completes or fails the request.
    std::function<void(ReplyWaiter&)> onDone;

    void complete(Zul::ByteSeq&& body);
    void fail(const Zul::LocalException& ex, bool reached);
    // Watches `ready` for at most `spin` before the caller sleeps on `cond`:
    // a reply that comes back within it needs no wake-up of the caller.
    void spinUntilDone(std::chrono::microseconds spin) const;
};
using ReplyWaiterPtr = std::shared_ptr<ReplyWaiter>;

}  // namespace ZulInternal
