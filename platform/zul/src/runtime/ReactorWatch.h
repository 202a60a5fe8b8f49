#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ZulInternal {

// Runs the reactors of one instance and relieves a reactor whose thread a
// servant holds: the requests of an adapter with `Dispatch = auto` are
// dispatched on the I/O thread that read them (no hand-over to the dispatch
// pool, no thread to wake), inside an InlineSection. A servant may block
// all the same; when one section lasts longer than
// Zul.ThreadPool.IO.ServantLimit, a stand-in thread takes over the reactor
// and runs its other connections' reads, writes and deadlines while the
// servant goes on, so a blocking servant holds up its own connection only.
//
// The seat: at any time at most one thread runs a reactor's handlers (the
// reactor's own classes, such as its WatchdogQueue, are used by one thread
// at a time); a relieved thread is not counted while its servant runs and,
// once it returns, waits for the seat before it goes on with its handler.
// The thread in the seat gives it up between two handlers as soon as one
// waits: a stand-in then ends, the I/O thread waits to take the seat back.
// So a wait for the seat lasts at most one handler of the reactor (never a
// servant's call) plus one tick of the watch.
//
// The watch is one thread, started with the first section; it looks at the
// reactors once per limit while sections are dispatched and sleeps on a
// condition variable after a second without any, so an idle process uses
// no CPU. All methods may be called from any thread; runReactor from the
// reactor's I/O thread only.
class ReactorWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `ios`: the reactors, by number; `limit`: how long a section may hold
    // its thread before the reactor is relieved. `onThread(k)` prepares
    // each stand-in thread of reactor k as an I/O thread of that reactor;
    // `onFailure` reports what a handler run by a stand-in raised.
    ReactorWatch(std::vector<asio::io_context*> ios, std::chrono::milliseconds limit,
                 std::chrono::milliseconds keepAliveEvery, std::function<void(int)> onThread,
                 std::function<void(const std::exception&)> onFailure);
    ~ReactorWatch();  // stops the watch and joins the stand-ins
    ReactorWatch(const ReactorWatch&) = delete;
    ReactorWatch& operator=(const ReactorWatch&) = delete;

    // The I/O thread of reactor k: runs its handlers until it runs out of
    // work or is stopped, taking turns with the stand-ins while any are
    // out. Exceptions of handlers propagate, as from io_context::run.
    void runReactor(int k);

    // A dispatch on the I/O thread of reactor k that may block. end()
    // returns true when the reactor was relieved meanwhile (the servant
    // held the thread too long), after the thread has its seat again.
    // REQUIRES: the calling thread runs reactor k's handlers (it is in the
    // seat); sections do not nest.
    //
    // While its thread is relieved, the watch calls `keepAlive` (from its
    // own thread, with no lock held) at once and then every
    // `keepAliveEvery`: the section's connection reads nothing meanwhile,
    // and this tells its peer that it is alive.
    //
    // A section may dispatch many requests (a read's, a run's): each one
    // dispatched counts (requestDispatched), and the watch relieves the
    // reactor only when the section dispatched none between two of its
    // looks, so what it measures is one servant's call, not the read.
    class InlineSection {
    public:
        InlineSection(ReactorWatch& watch, int k, std::function<void()> keepAlive = {});
        ~InlineSection();  // ends the section if end() was not called
        InlineSection(const InlineSection&) = delete;
        InlineSection& operator=(const InlineSection&) = delete;
        bool end();

        // Counts one request dispatched by the section of the calling
        // thread, if it is in one; a plain store on a counter of its own.
        static void requestDispatched() noexcept;

    private:
        friend class ReactorWatch;
        ReactorWatch& watch_;
        const int k_;
        const std::function<void()> keepAlive_;
        bool ended_ = false;
        InlineSection* const outer_;                // the calling thread's section before this one (none)
        std::atomic<std::uint64_t> dispatched_{0};  // written by its thread only, read by the watch
    };

    // The number of times a reactor was relieved, for tests and traces.
    std::uint64_t reliefs() const noexcept { return reliefs_.load(std::memory_order_relaxed); }

    // Joins the watch and every stand-in. REQUIRES: every reactor is
    // stopped or out of work. A second call does nothing.
    void stop();

private:
    struct Seat {
        std::mutex mutex;
        std::condition_variable free;            // the seat was given up
        bool taken = true;                       // a thread runs the handlers (the I/O thread from the start)
        int waiting = 0;                         // relieved threads back from their servant
        const InlineSection* section = nullptr;  // the section of the thread in the seat, if any
        std::uint64_t sections = 0;              // sections begun
        pid_t thread = 0;                        // the system's id of the thread in the section
        std::atomic<int> out{0};                 // relieved threads not back in the seat yet
        struct Relieved {
            const InlineSection* section;
            std::function<void()> keepAlive;
            Clock::time_point next;
        };
        std::vector<Relieved> relieved;  // the sections of the relieved threads whose servant runs
        // The watch's own view at its last look (watch thread only).
        std::uint64_t seenSections = 0;
        std::uint64_t seenDispatched = 0;  // of the section in the seat
        bool seenBusy = false;
        int heldLooks = 0;  // looks that found the same section running
    };
    struct StandIn {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void begin(int k, const InlineSection* section);
    bool finish(int k, const InlineSection* section);
    // Runs handlers while the seat is ours; `standIn`: leave when another
    // thread waits for the seat, else give it up to them and wait.
    void runSeat(int k, bool standIn);
    bool yieldSeat(Seat& seat, bool standIn);
    void wakeWatch();
    void watchLoop();
    // One look at every reactor: relieves those held by one section since
    // the last look whose thread sleeps (waits in the system: for a lock,
    // a reply, a disk), or that has held it for kBusyLooks looks whatever
    // it does; a thread that only waits for a processor is not relieved, a
    // stand-in would wait for one too. True when any section ran or runs.
    bool look();
    void startStandIn(int k);

    const std::vector<asio::io_context*> ios_;
    const std::chrono::milliseconds limit_;
    const std::chrono::milliseconds keepAliveEvery_;
    const std::function<void(int)> onThread_;
    const std::function<void(const std::exception&)> onFailure_;
    std::vector<std::unique_ptr<Seat>> seats_;
    std::atomic<std::uint64_t> reliefs_{0};

    std::mutex watchMutex_;  // after a seat's mutex when both are taken
    std::condition_variable watchCond_;
    std::thread watch_;
    bool watchStarted_ = false;
    bool stopping_ = false;
    bool wake_ = false;
    std::atomic<bool> watchAsleep_{true};  // also before the watch is started
    std::vector<StandIn> standIns_;        // under watchMutex_
};

}  // namespace ZulInternal
