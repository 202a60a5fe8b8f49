#include "runtime/WriteCork.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "runtime/Connection.h"

namespace ZulInternal {

namespace {

struct CorkState {
    int depth = 0;
    std::vector<ConnectionIPtr> held;
    std::size_t bytes = 0;  // queued by this thread on corked connections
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
    std::vector<ConnectionIPtr> held;
    held.swap(tCork.held);
    const std::size_t bytes = std::exchange(tCork.bytes, 0);
    // Zul.Connection.HandOver: what a held connection must have to write,
    // on average, before handing it to its reactor pays for that reactor's
    // wake-up (0: never, the default).
    const std::size_t least = held.empty() ? 0 : held.front()->handOverBytes();
    if (held.size() <= 1 || least == 0 || bytes < held.size() * least) {
        // A lone connection, or a read that left little for each: written
        // at once by this thread. There is nothing to spread, and a
        // hand-over would cost a reactor's wake-up for a short send.
        for (const ConnectionIPtr& c : held) c->uncork();
    } else {
        handOver(held);
    }
    held.clear();
    if (tCork.held.empty()) tCork.held.swap(held);  // keep the capacity
}

void WriteCork::handOver(std::vector<ConnectionIPtr>& held) {
    // The connections of this thread's own reactor are written here; those
    // of each other reactor go to it in one task, so that one read costs
    // each reactor at most one hand-over and one wake-up, and their system
    // calls run on as many threads. The order of connections per reactor is
    // kept; each stays corked until its reactor writes it, so what anyone
    // queues on it meanwhile follows in order.
    std::vector<std::pair<asio::io_context*, std::vector<ConnectionIPtr>>> others;
    for (ConnectionIPtr& c : held) {
        asio::io_context& io = c->reactor();
        if (io.get_executor().running_in_this_thread()) continue;
        auto p = std::find_if(others.begin(), others.end(), [&io](const auto& entry) { return entry.first == &io; });
        if (p == others.end()) {
            others.emplace_back(&io, std::vector<ConnectionIPtr>());
            p = std::prev(others.end());
        }
        p->second.push_back(std::move(c));
    }
    for (auto& [io, connections] : others) {
        asio::post(*io, [connections = std::move(connections)] {
            for (const ConnectionIPtr& c : connections) c->uncork();
        });
    }
    for (const ConnectionIPtr& c : held) {
        if (c) c->uncork();
    }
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

void WriteCork::noteQueued(std::size_t bytes) noexcept {
    if (tCork.depth > 0) tCork.bytes += bytes;
}

}  // namespace ZulInternal
