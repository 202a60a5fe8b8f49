#pragma once

// Shared pieces of the service tests: a logger that keeps what it is given,
// a counting subscriber servant, and a temporary folder.

#include <Zul/Communicator.h>
#include <Zul/Current.h>
#include <Zul/Logger.h>
#include <Zul/Object.h>
#include <Zul/Properties.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace CorvaneTest {

// Generous bound for waiting on something that another thread does.
inline ZulUtil::Time waitLimit() { return ZulUtil::Time::seconds(20); }

// Polls `done` every few milliseconds until it is true or the limit has
// passed; returns `done()`. For state that no monitor announces.
template <typename F>
bool eventually(F done, ZulUtil::Time limit = waitLimit()) {
    const ZulUtil::Time end = ZulUtil::Time::now() + limit;
    while (!done()) {
        if (ZulUtil::Time::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A mutex with a condition, for the state of test servants and loggers
// that other threads wait on.
struct Monitor {
    ZulUtil::Mutex mutex;
    ZulUtil::Condition changed;
};

// Waits, with `sync` holding `monitor`'s mutex, until `done` is true or the
// limit has passed; returns `done()`.
template <typename F>
bool waitUntil(Monitor& monitor, ZulUtil::Mutex::Lock& sync, F done, ZulUtil::Time limit = waitLimit()) {
    const auto end = std::chrono::steady_clock::now() + limit.toDuration();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return done();
        monitor.changed.waitFor(sync, end - now);
    }
    return true;
}

// Keeps every line it is given; other threads may wait for a line.
class CapturingLogger : public Zul::Logger {
public:
    struct Line {
        std::string kind;  // "print", "trace", "warning" or "error"
        std::string category;
        std::string message;
    };

    void print(const std::string& message) override { add({"print", "", message}); }
    void trace(const std::string& category, const std::string& message) override { add({"trace", category, message}); }
    void warning(const std::string& message) override { add({"warning", "", message}); }
    void error(const std::string& message) override { add({"error", "", message}); }

    // The trace messages of a category, in order.
    std::vector<std::string> traces(const std::string& category) const {
        Lock sync(monitor_.mutex);
        std::vector<std::string> result;
        for (const Line& l : lines_) {
            if (l.kind == "trace" && l.category == category) result.push_back(l.message);
        }
        return result;
    }
    std::vector<std::string> warnings() const {
        Lock sync(monitor_.mutex);
        std::vector<std::string> result;
        for (const Line& l : lines_) {
            if (l.kind == "warning") result.push_back(l.message);
        }
        return result;
    }
    // Waits until `count` warnings satisfy `match`.
    bool waitForWarnings(std::size_t count, const std::function<bool(const std::string&)>& match,
                         ZulUtil::Time limit = waitLimit()) const {
        Lock sync(monitor_.mutex);
        return waitUntil(
            monitor_, sync,
            [&] {
                std::size_t n = 0;
                for (const Line& l : lines_) n += l.kind == "warning" && match(l.message);
                return n >= count;
            },
            limit);
    }
    std::vector<std::string> errors() const {
        Lock sync(monitor_.mutex);
        std::vector<std::string> result;
        for (const Line& l : lines_) {
            if (l.kind == "error") result.push_back(l.message);
        }
        return result;
    }
    std::size_t traceCount() const {
        Lock sync(monitor_.mutex);
        std::size_t n = 0;
        for (const Line& l : lines_) n += l.kind == "trace";
        return n;
    }
    void clear() {
        Lock sync(monitor_.mutex);
        lines_.clear();
    }

    // Waits until `count` trace lines of `category` satisfy `match`.
    bool waitForTraces(const std::string& category, std::size_t count,
                       const std::function<bool(const std::string&)>& match, ZulUtil::Time limit = waitLimit()) const {
        Lock sync(monitor_.mutex);
        return waitUntil(
            monitor_, sync,
            [&] {
                std::size_t n = 0;
                for (const Line& l : lines_) {
                    n += l.kind == "trace" && l.category == category && match(l.message);
                }
                return n >= count;
            },
            limit);
    }
    bool waitForErrors(std::size_t count, ZulUtil::Time limit = waitLimit()) const {
        Lock sync(monitor_.mutex);
        return waitUntil(
            monitor_, sync,
            [&] {
                std::size_t n = 0;
                for (const Line& l : lines_) n += l.kind == "error";
                return n >= count;
            },
            limit);
    }

private:
    using Lock = ZulUtil::Mutex::Lock;
    void add(Line line) {
        Lock sync(monitor_.mutex);
        lines_.push_back(std::move(line));
        monitor_.changed.notifyAll();
    }

    mutable Monitor monitor_;
    std::vector<Line> lines_;
};
using CapturingLoggerPtr = ZulUtil::Handle<CapturingLogger>;

// One invocation as a subscriber received it.
struct Received {
    std::string op;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::ByteSeq data;
    Zul::Context ctx;
};

// A subscriber object that accepts any operation and keeps what it got.
class CountingServant : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq&, const Zul::Current& current) override {
        Lock sync(monitor_.mutex);
        received_.push_back({current.operation, current.mode, inParams, current.ctx});
        monitor_.changed.notifyAll();
        return true;
    }

    bool waitFor(std::size_t n, ZulUtil::Time limit = waitLimit()) const {
        Lock sync(monitor_.mutex);
        return waitUntil(
            monitor_, sync, [&] { return received_.size() >= n; }, limit);
    }
    std::vector<Received> received() const {
        Lock sync(monitor_.mutex);
        return received_;
    }
    std::size_t count() const {
        Lock sync(monitor_.mutex);
        return received_.size();
    }

private:
    using Lock = ZulUtil::Mutex::Lock;
    mutable Monitor monitor_;
    std::vector<Received> received_;
};
using CountingServantPtr = ZulUtil::Handle<CountingServant>;

// A communicator with the given properties whose logger is `logger`.
inline Zul::CommunicatorPtr makeCommunicator(const std::map<std::string, std::string>& properties,
                                             const Zul::LoggerPtr& logger) {
    Zul::InitOptions data;
    data.properties = Zul::createProperties();
    for (const auto& [key, value] : properties) data.properties->setProperty(key, value);
    data.logger = logger;
    return Zul::initialize(data);
}

// Destroys the communicator when the scope ends.
class CommunicatorGuard {
public:
    explicit CommunicatorGuard(Zul::CommunicatorPtr communicator) : communicator_(std::move(communicator)) {}
    ~CommunicatorGuard() {
        if (communicator_) communicator_->destroy();
    }
    CommunicatorGuard(const CommunicatorGuard&) = delete;
    CommunicatorGuard& operator=(const CommunicatorGuard&) = delete;
    const Zul::CommunicatorPtr& operator->() const { return communicator_; }
    const Zul::CommunicatorPtr& get() const { return communicator_; }

private:
    Zul::CommunicatorPtr communicator_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("corvane-service-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace CorvaneTest
