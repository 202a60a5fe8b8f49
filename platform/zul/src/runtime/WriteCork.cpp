#include "runtime/WriteCork.h"

#include <utility>

#include "runtime/Connection.h"

namespace ZulInternal {

namespace {

struct CorkState {
    int depth = 0;
    std::vector<ConnectionIPtr> held;
    std::vector<std::function<void()>> atEnd;
};

// Read for every request queued (active, noteQueued): the initial-exec
// model makes that a plain load rather than a call into the dynamic loader.
[[gnu::tls_model("initial-exec")]] thread_local CorkState tCork;

}  // namespace

WriteCork::WriteCork() noexcept { ++tCork.depth; }

WriteCork::~WriteCork() {
    if (tCork.depth == 1 && !tCork.atEnd.empty()) runAtEnd();
    if (--tCork.depth > 0) return;
    // Deliveries resumed while writing (space callbacks) are not corked:
    // depth is 0 here. Writing may add to `held` only through a new cork,
    // which writes its own.
    uncorkHeld();
}

void WriteCork::writeHeld() {
    // Inside the cork, deliveries resumed while writing are held again and
    // go with the next write of the held ones.
    if (!tCork.held.empty()) uncorkHeld();
}

void WriteCork::uncorkHeld() {
    std::vector<ConnectionIPtr> held;
    held.swap(tCork.held);
    for (const ConnectionIPtr& c : held) c->uncork();
    held.clear();
    if (tCork.held.empty()) tCork.held.swap(held);  // keep the capacity
}

void WriteCork::runAtEnd() noexcept {
    std::vector<std::function<void()>> tasks;
    while (!tCork.atEnd.empty()) {
        tasks.swap(tCork.atEnd);
        for (auto& task : tasks) {
            try {
                task();
            } catch (...) {
                // The task's owner handles its failures.
            }
        }
        tasks.clear();
    }
    if (tCork.atEnd.capacity() < tasks.capacity()) tCork.atEnd.swap(tasks);  // keep the capacity
}

void WriteCork::atEnd(std::function<void()> task) { tCork.atEnd.push_back(std::move(task)); }

bool WriteCork::active() noexcept { return tCork.depth > 0; }

void WriteCork::hold(ConnectionI* connection) { tCork.held.emplace_back(connection); }

}  // namespace ZulInternal
