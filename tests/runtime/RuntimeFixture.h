/*
 * Gives tests their communicators, adapters and observers. Typically a test makes a communicator,
 * lets serve put a RecordingServant behind an active adapter, sends requests through a proxy and
 * polls the servant's count with waitUntil, because dispatch may run on another thread. The
 * servant picks its answer from the operation name and records requests under a mutex, so the test
 * can read copies while more arrive. A "block" request stays inside the servant until release is
 * called, so a test must call release before it waits for that dispatch to end.
 */
#pragma once

#include <Zul/Zul.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace RuntimeTest {

// Waits, bounded, until `pred` holds; true when it did.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it is evaluated at least once even with a zero
    // timeout. It runs on the calling thread about every millisecond and should be cheap.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline Zul::CommunicatorPtr makeCommunicator(const Zul::PropertyDict& props = {}) {
    Zul::InitOptions data;
    data.properties = Zul::createProperties();
    for (const auto& [k, v] : props) data.properties->setProperty(k, v);
    return Zul::initialize(data);
}

// A new adapter `adapterName` of `c` at `endpoint`, active, with `servant`
// under the identity `name`.
inline Zul::ObjectAdapterPtr serve(const Zul::CommunicatorPtr& c, const std::string& adapterName,
                                   const Zul::ObjectPtr& servant, const std::string& name,
                                   const std::string& endpoint = "tcp://127.0.0.1:0") {
    auto adapter = c->createObjectAdapterWithEndpoints(adapterName, endpoint);
    // Added before activation, so the adapter never takes a request while its servant is still
    // missing.
    adapter->add(servant, Zul::stringToIdentity(name));
    adapter->activate();
    return adapter;
}

// A logger that keeps the warnings and drops the rest; any thread.
class WarningLogger : public Zul::Logger {
public:
    void print(const std::string&) override {}
    void trace(const std::string&, const std::string&) override {}
    void warning(const std::string& m) override {
        std::lock_guard lock(mutex_);
        warnings_.push_back(m);
    }
    void error(const std::string&) override {}
    // The warnings so far, forgotten here.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Hands over the list and empties it under one lock, so a warning logged meanwhile lands
        // either in this result or in the next.
        return std::exchange(warnings_, {});
    }
    // The warnings that contain `text`.
    std::vector<std::string> containing(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& w : warnings_) {
            if (w.find(text) != std::string::npos) found.push_back(w);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> warnings_;
};
using WarningLoggerPtr = ZulUtil::Handle<WarningLogger>;

// Destroys the communicator when the test ends, whatever happens.
class CommunicatorGuard {
public:
    explicit CommunicatorGuard(Zul::CommunicatorPtr c) : c_(std::move(c)) {}
    ~CommunicatorGuard() {
        if (c_) c_->destroy();
    }
    // Returns the handle itself; the language then applies the handle's own arrow, so guard->f()
    // reaches the communicator.
    const Zul::CommunicatorPtr& operator->() const { return c_; }
    const Zul::CommunicatorPtr& get() const { return c_; }

private:
    Zul::CommunicatorPtr c_;
};

// A user exception of our own, registered with the runtime.
class TestError : public Zul::UserException {
public:
    TestError() = default;
    explicit TestError(std::string r) : reason(std::move(r)) {}
    // Must equal the id under which a test registers the factory, or the receiver cannot rebuild
    // this type from a reply.
    std::string zul_id() const override { return "::RuntimeTest::TestError"; }
    std::string zul_name() const override { return "RuntimeTest::TestError"; }
    // Must write the members in the order in which readMembers reads them.
    void writeMembers(Zul::MarshalStream& os) const override { os.write(reason); }
    void readMembers(Zul::MarshalStream& is) override { is.read(reason); }
    std::unique_ptr<ZulUtil::Exception> clone() const override { return std::make_unique<TestError>(*this); }
    // Throws by the concrete type, so a handler for TestError matches even when raise is called
    // through a base reference.
    [[noreturn]] void raise() const override { throw *this; }
    std::string reason;
};

// One request as a servant saw it.
struct Seen {
    std::string operation;
    Zul::OperationMode mode;
    Zul::Context ctx;
    Zul::ByteSeq params;
    std::thread::id thread;
    bool hasConnection;
    std::int32_t requestId;
    bool whileBlocked;  // began while a "block" request still waited
};

// Records every request; "echo" returns its parameters, "twice" returns
// them twice, "fail:<kind>" raises a failure of that kind, "block" waits
// until released.
class RecordingServant : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq& out, const Zul::Current& current) override {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the operation is acted on, so failing and blocking requests are
            // counted too, and a test can wait for count() to learn that a "block" has arrived.
            // The last field looks at blocked_ before this request could add itself.
            seen_.push_back(Seen{current.operation, current.mode, current.ctx, in, std::this_thread::get_id(),
                                 static_cast<bool>(current.con), current.requestId, blocked_ > 0});
        }
        cond_.notify_all();
        const std::string& op = current.operation;
        if (op == "fail:user") throw TestError("declared");
        if (op == "fail:object") throw Zul::ObjectNotExistException(__FILE__, __LINE__);
        if (op == "fail:operation") throw Zul::OperationNotExistException(__FILE__, __LINE__);
        if (op == "fail:local") throw Zul::TimeoutException(__FILE__, __LINE__);
        if (op == "fail:std") throw std::runtime_error("boom");
        if (op == "fail:unknown") throw 42;
        if (op == "block") {
            std::unique_lock lock(mutex_);
            ++blocked_;
            // Waiting gives up the mutex, so other requests can be recorded and seen() answers
            // meanwhile. As released_ is never reset, a "block" that comes after release passes
            // straight through.
            cond_.wait(lock, [this] { return released_; });
            --blocked_;
        }
        // Reached by any name not handled above, such as "seq" or "zul_ping", and by "block" once
        // released: they all echo their parameters.
        out = in;
        // Reads from in after out was assigned, so the two must be different buffers.
        if (op == "twice") out.insert(out.end(), in.begin(), in.end());
        return true;
    }

    std::vector<Seen> seen() const {
        // The copy is made under the lock and stays valid while further requests are recorded.
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cond_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Seen> seen_;
    bool released_ = false;
    int blocked_ = 0;  // "block" requests waiting
};
using RecordingServantPtr = ZulUtil::Handle<RecordingServant>;

inline Zul::ByteSeq bytesOf(const std::string& s) { return Zul::ByteSeq(s.begin(), s.end()); }

}  // namespace RuntimeTest
