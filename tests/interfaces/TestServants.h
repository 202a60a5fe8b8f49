#pragma once

// Small servants of the four interfaces for the interface tests. Each records
// what it received as one text line in a shared Recorder, so a test can see
// that the arguments arrived whole. Used by the test server process and by
// the in-process tests; dispatch threads call them concurrently.

#include <Corvane/Corvane.h>
#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/Communicator.h>
#include <ZulUtil/Shared.h>

#include <cstdint>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace InterfacesTest {

// Text forms used in the recorded lines.
inline std::string proxyText(const Zul::ObjectPrx& prx) {
    return prx ? prx->zul_getCommunicator()->proxyToString(prx) : std::string("null");
}

inline std::string dictText(const std::map<std::string, std::string>& dict) {
    std::string text = "{";
    for (const auto& [key, value] : dict) {
        if (text.size() > 1) text += ",";
        text += key + "=" + value;
    }
    return text + "}";
}

inline std::string hexText(const Zul::ByteSeq& bytes) {
    std::ostringstream out;
    for (Zul::Byte b : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int(b);
    return out.str();
}

// The request context, when there is one, ends each recorded line.
inline std::string contextSuffix(const Zul::Current& current) {
    return current.ctx.empty() ? std::string() : " ctx=" + dictText(current.ctx);
}

// Lines recorded by the servants, and the count of requests dispatched to
// the counted servants. Thread-safe.
class Recorder : public ZulUtil::Shared {
public:
    void record(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // The lines recorded since the last call, joined by '\n'.
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const std::string& line : lines_) text += (text.empty() ? "" : "\n") + line;
        lines_.clear();
        return text;
    }
    void countRequest() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
    }
    std::int32_t requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::int32_t requests_ = 0;
};
using RecorderPtr = ZulUtil::Handle<Recorder>;

// Topic manager: "taken" exists already, only "topic" can be retrieved.
class TestTopicManager : public Corvane::TopicManager {
public:
    explicit TestTopicManager(RecorderPtr recorder) : recorder_(std::move(recorder)) {}

    Corvane::TopicPrx createTopic(const std::string& name, const Zul::Current& current) override {
        recorder_->record("createTopic " + name + contextSuffix(current));
        if (name == "taken") throw Corvane::TopicExists(name);
        return topicProxy(name, current);
    }
    Corvane::TopicPrx retrieveTopic(const std::string& name, const Zul::Current& current) override {
        recorder_->record("retrieveTopic " + name + contextSuffix(current));
        if (name != "topic") throw Corvane::NoSuchTopic(name);
        return topicProxy(name, current);
    }
    Corvane::TopicDict retrieveAllTopics(const Zul::Current& current) override {
        return {{"plain", topicProxy("plain", current)}, {"topic", topicProxy("topic", current)}};
    }
    Zul::ChecksumDict getInterfaceChecksums(const Zul::Current&) const override { return Zul::interfaceChecksums(); }

private:
    static Corvane::TopicPrx topicProxy(const std::string& name, const Zul::Current& current) {
        return Corvane::TopicPrx::uncheckedCast(current.adapter->createProxy({name, ""}));
    }
    RecorderPtr recorder_;
};

// The Topic operations shared by both test topics: links are kept by the
// linked topic's identity name, so link and unlink can raise their
// exceptions; the rest is recorded.
template <typename Base>
class TestTopicBase : public Base {
public:
    TestTopicBase(std::string name, RecorderPtr recorder) : name_(std::move(name)), recorder_(std::move(recorder)) {}

    std::string getName(const Zul::Current&) const override { return name_; }
    Zul::ObjectPrx getPublisher(const Zul::Current& current) const override {
        return current.adapter->createProxy({"publish", name_});
    }
    void subscribe(const Corvane::QoS& qos, const Zul::ObjectPrx& subscriber, const Zul::Current& current) override {
        recorder_->record("subscribe " + dictText(qos) + " " + proxyText(subscriber) + contextSuffix(current));
    }
    void unsubscribe(const Zul::ObjectPrx& subscriber, const Zul::Current& current) override {
        recorder_->record("unsubscribe " + proxyText(subscriber) + contextSuffix(current));
    }
    void link(const Corvane::TopicPrx& topic, std::int32_t cost, const Zul::Current&) override {
        std::string name = topic->zul_getIdentity().name;
        std::lock_guard<std::mutex> lock(mutex_);
        if (links_.count(name)) throw Corvane::LinkExists(name);
        links_[name] = Corvane::LinkInfo{topic, name, cost};
    }
    void unlink(const Corvane::TopicPrx& topic, const Zul::Current&) override {
        std::string name = topic->zul_getIdentity().name;
        std::lock_guard<std::mutex> lock(mutex_);
        if (links_.erase(name) == 0) throw Corvane::NoSuchLink(name);
    }
    Corvane::LinkInfoSeq getLinkInfoSeq(const Zul::Current&) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        Corvane::LinkInfoSeq result;
        for (const auto& entry : links_) result.push_back(entry.second);
        return result;
    }
    void destroy(const Zul::Current& current) override { recorder_->record("destroy" + contextSuffix(current)); }

    // Counts every request, type queries included.
    Zul::DispatchStatus dispatch(Zul::MarshalStream& in, Zul::MarshalStream& out,
                                 const Zul::Current& current) override {
        recorder_->countRequest();
        return Base::dispatch(in, out, current);
    }

protected:
    const std::string name_;
    const RecorderPtr recorder_;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Corvane::LinkInfo> links_;
};

// A topic that is only a Topic, not a TopicInternal.
using PlainTopic = TestTopicBase<Corvane::Topic>;

// A topic with a link object: getLinkProxy returns the proxy of identity
// "link" in the topic's category, or null when made with withLink false.
class TestTopicInternal : public TestTopicBase<CorvaneInternal::TopicInternal> {
public:
    TestTopicInternal(std::string name, RecorderPtr recorder, bool withLink)
        : TestTopicBase(std::move(name), std::move(recorder)), withLink_(withLink) {}

    CorvaneInternal::TopicLinkPrx getLinkProxy(const Zul::Current& current) override {
        recorder_->record("getLinkProxy" + contextSuffix(current));
        if (!withLink_) return nullptr;
        return CorvaneInternal::TopicLinkPrx::uncheckedCast(current.adapter->createProxy({"link", name_}));
    }

private:
    const bool withLink_;
};

class TestTopicLink : public CorvaneInternal::TopicLink {
public:
    explicit TestTopicLink(RecorderPtr recorder) : recorder_(std::move(recorder)) {}

    void forward(const std::string& op, Zul::OperationMode mode, const Zul::ByteSeq& data, const Zul::Context& context,
                 const Zul::Current& current) override {
        recorder_->record("forward " + op + " " + Zul::operationModeToString(mode) + " [" + hexText(data) + "] " +
                          dictText(context) + contextSuffix(current));
    }

private:
    RecorderPtr recorder_;
};

}  // namespace InterfacesTest
