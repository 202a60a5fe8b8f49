#include "runtime/ReactorWatch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/ThreadPool.h"

namespace ZulInternal {

namespace {
// After this long without a section the watch sleeps until the next one.
constexpr std::chrono::milliseconds kWatchIdle(1000);
// A section that runs (or waits for a processor) this many looks is
// relieved all the same.
constexpr int kBusyLooks = 50;

pid_t thisThread() noexcept {
    [[gnu::tls_model("initial-exec")]] thread_local const pid_t id = gettid();
    return id;
}

// True when the system has thread `id` of this process waiting for
// something other than a processor (state S or D in its stat line).
bool sleeping(pid_t id) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(id));
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char line[512];
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // "pid (name) S ...": the name may hold anything, the state follows
    // its last ')'.
    const char* close = std::strrchr(line, ')');
    if (close == nullptr || close[1] != ' ') return false;
    return close[2] == 'S' || close[2] == 'D';
}
}  // namespace

ReactorWatch::ReactorWatch(std::vector<asio::io_context*> ios, std::chrono::milliseconds limit,
                           std::chrono::milliseconds keepAliveEvery, std::function<void(int)> onThread,
                           std::function<void(const std::exception&)> onFailure)
    : ios_(std::move(ios)),
      limit_(std::max(limit, std::chrono::milliseconds(1))),
      keepAliveEvery_(keepAliveEvery),
      onThread_(std::move(onThread)),
      onFailure_(std::move(onFailure)) {
    for (std::size_t k = 0; k < ios_.size(); ++k) seats_.push_back(std::make_unique<Seat>());
}

ReactorWatch::~ReactorWatch() { stop(); }

void ReactorWatch::runReactor(int k) { runSeat(k, false); }

void ReactorWatch::runSeat(int k, bool standIn) {
    asio::io_context& io = *ios_[static_cast<std::size_t>(k)];
    Seat& seat = *seats_[static_cast<std::size_t>(k)];
    while (true) {
        if (standIn || seat.out.load(std::memory_order_acquire) > 0) {
            // Someone may come back for the seat: look between handlers,
            // and at least once per limit when nothing happens.
            if (!yieldSeat(seat, standIn)) return;
            io.run_one_for(limit_);
        } else {
            io.run_one();
        }
        if (io.stopped()) {
            if (standIn) {
                std::lock_guard lock(seat.mutex);
                seat.taken = false;
                seat.free.notify_all();
            }
            return;
        }
    }
}

bool ReactorWatch::yieldSeat(Seat& seat, bool standIn) {
    std::unique_lock lock(seat.mutex);
    if (seat.waiting == 0) return true;
    seat.taken = false;
    seat.free.notify_all();
    if (standIn) return false;
    // The I/O thread waits its turn like the threads coming back: each of
    // them finishes its handler, and a stand-in then leaves.
    ++seat.waiting;
    seat.free.wait(lock, [&] { return !seat.taken; });
    seat.taken = true;
    --seat.waiting;
    return true;
}

namespace {
// The section the calling thread dispatches in, if any. Read for every
// request dispatched: the initial-exec model makes that one load.
[[gnu::tls_model("initial-exec")]] thread_local ReactorWatch::InlineSection* tSection = nullptr;
}  // namespace

ReactorWatch::InlineSection::InlineSection(ReactorWatch& watch, int k, std::function<void()> keepAlive)
    : watch_(watch), k_(k), keepAlive_(std::move(keepAlive)), outer_(std::exchange(tSection, this)) {
    watch_.begin(k_, this);
}

ReactorWatch::InlineSection::~InlineSection() {
    if (!ended_) {
        tSection = outer_;
        watch_.finish(k_, this);
    }
}

bool ReactorWatch::InlineSection::end() {
    ended_ = true;
    tSection = outer_;
    return watch_.finish(k_, this);
}

void ReactorWatch::InlineSection::requestDispatched() noexcept {
    InlineSection* section = tSection;
    if (section == nullptr) return;
    section->dispatched_.store(section->dispatched_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ReactorWatch::begin(int k, const InlineSection* section) {
    Seat& seat = *seats_[static_cast<std::size_t>(k)];
    {
        std::lock_guard lock(seat.mutex);
        seat.section = section;
        seat.thread = thisThread();
        ++seat.sections;
    }
    // Read after the section is entered: a watch going to sleep looks at
    // the seats once more after setting the flag (watchLoop).
    if (watchAsleep_.load(std::memory_order_seq_cst)) wakeWatch();
}

bool ReactorWatch::finish(int k, const InlineSection* section) {
    Seat& seat = *seats_[static_cast<std::size_t>(k)];
    std::unique_lock lock(seat.mutex);
    if (seat.section == section) {
        seat.section = nullptr;
        return false;
    }
    // Relieved: a stand-in has the seat; wait for it between two handlers.
    // A section without heartbeats to send was relieved without an entry.
    const auto relieved = std::find_if(seat.relieved.begin(), seat.relieved.end(),
                                       [&](const Seat::Relieved& r) { return r.section == section; });
    if (relieved != seat.relieved.end()) seat.relieved.erase(relieved);
    ++seat.waiting;
    seat.free.wait(lock, [&] { return !seat.taken; });
    seat.taken = true;
    --seat.waiting;
    seat.out.fetch_sub(1, std::memory_order_release);
    return true;
}

void ReactorWatch::wakeWatch() {
    std::lock_guard lock(watchMutex_);
    if (stopping_) return;
    if (!watchStarted_) {
        watchStarted_ = true;
        watchAsleep_.store(false, std::memory_order_seq_cst);
        watch_ = std::thread([this] {
            nameThisThread("zul-io-watch");
            watchLoop();
        });
        return;
    }
    wake_ = true;
    watchCond_.notify_one();
}

void ReactorWatch::watchLoop() {
    const auto idleLooks = std::max<std::int64_t>(1, kWatchIdle / limit_);
    std::int64_t quiet = 0;
    std::unique_lock lock(watchMutex_);
    while (!stopping_) {
        if (quiet >= idleLooks) {
            watchAsleep_.store(true, std::memory_order_seq_cst);
            // A section that began before the flag was set is seen here;
            // one that begins after it wakes the watch.
            lock.unlock();
            const bool active = look();
            lock.lock();
            if (!active) watchCond_.wait(lock, [&] { return stopping_ || wake_; });
            wake_ = false;
            watchAsleep_.store(false, std::memory_order_seq_cst);
            quiet = 0;
            continue;
        }
        watchCond_.wait_for(lock, limit_, [&] { return stopping_; });
        if (stopping_) break;
        lock.unlock();
        const bool active = look();
        lock.lock();
        quiet = active ? 0 : quiet + 1;
    }
}

bool ReactorWatch::look() {
    struct Held {
        int k;
        std::uint64_t sections;
        pid_t thread;
        bool long_;
    };
    bool active = false;
    std::vector<Held> held;
    std::vector<std::function<void()>> keepAlives;
    const Clock::time_point now = Clock::now();
    for (std::size_t k = 0; k < seats_.size(); ++k) {
        Seat& seat = *seats_[k];
        std::lock_guard lock(seat.mutex);
        const bool busy = seat.section != nullptr;
        // The same section since the last look, and not one request
        // dispatched by it: one servant call holds the thread.
        const std::uint64_t dispatched = busy ? seat.section->dispatched_.load(std::memory_order_relaxed) : 0;
        const bool same =
            busy && seat.seenBusy && seat.sections == seat.seenSections && dispatched == seat.seenDispatched;
        seat.heldLooks = same ? seat.heldLooks + 1 : 0;
        if (same) held.push_back({static_cast<int>(k), seat.sections, seat.thread, seat.heldLooks >= kBusyLooks});
        for (Seat::Relieved& r : seat.relieved) {
            if (r.next > now) continue;
            keepAlives.push_back(r.keepAlive);
            r.next = now + keepAliveEvery_;
        }
        active = active || busy || seat.sections != seat.seenSections || seat.out.load() > 0;
        seat.seenSections = seat.sections;
        seat.seenBusy = busy;
        seat.seenDispatched = dispatched;
    }
    // The system is asked with no seat locked; a section that ended
    // meanwhile is left alone.
    for (const Held& h : held) {
        if (!h.long_ && !sleeping(h.thread)) continue;
        Seat& seat = *seats_[static_cast<std::size_t>(h.k)];
        {
            std::lock_guard lock(seat.mutex);
            if (seat.section == nullptr || seat.sections != h.sections) continue;
            // Its thread is relieved, and the seat passes to a stand-in.
            if (seat.section->keepAlive_) seat.relieved.push_back({seat.section, seat.section->keepAlive_, now});
            seat.section = nullptr;
            seat.out.fetch_add(1, std::memory_order_release);
        }
        reliefs_.fetch_add(1, std::memory_order_relaxed);
        startStandIn(h.k);
    }
    for (const auto& keepAlive : keepAlives) keepAlive();
    return active;
}

void ReactorWatch::startStandIn(int k) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(watchMutex_);
        auto gone =
            std::stable_partition(standIns_.begin(), standIns_.end(), [](const StandIn& s) { return !s.done->load(); });
        for (auto p = gone; p != standIns_.end(); ++p) ended.push_back(std::move(p->thread));
        standIns_.erase(gone, standIns_.end());
        auto done = std::make_shared<std::atomic<bool>>(false);
        standIns_.push_back(StandIn{std::thread([this, k, done] {
                                        nameThisThread("zul-io-" + std::to_string(k) + "-s");
                                        onThread_(k);
                                        while (true) {
                                            try {
                                                runSeat(k, true);
                                                break;
                                            } catch (const std::exception& ex) {
                                                onFailure_(ex);  // the seat is still this thread's
                                            }
                                        }
                                        done->store(true);
                                    }),
                                    done});
    }
    for (auto& t : ended) t.join();
}

void ReactorWatch::stop() {
    std::thread watch;
    {
        std::lock_guard lock(watchMutex_);
        stopping_ = true;
        watchCond_.notify_one();
        watch.swap(watch_);
    }
    if (watch.joinable()) watch.join();
    // The watch starts no stand-in any more.
    std::vector<StandIn> standIns;
    {
        std::lock_guard lock(watchMutex_);
        standIns.swap(standIns_);
    }
    for (auto& s : standIns) {
        if (s.thread.get_id() == std::this_thread::get_id()) {
            s.thread.detach();
        } else {
            s.thread.join();
        }
    }
}

}  // namespace ZulInternal
