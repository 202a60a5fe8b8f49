// Client side of TopicManager: each operation with and without a context,
// over the shared call path (ProxyCall.h).
#include <Corvane/Corvane.h>

#include "ProxyCall.h"

namespace Corvane {

namespace {

using CorvaneDetail::invoke;
using CorvaneDetail::noArgs;
using CorvaneDetail::Raises;
using Zul::OperationMode;
using ZulInternal::MarshalStream;

// Shared by createTopic and retrieveTopic as the reader handed to invoke. The proxy is rebuilt
// with uncheckedCast, so its type is not verified at this point.
TopicPrx readTopic(MarshalStream& is) {
    TopicPrx result;
    unmarshal(is, result);
    return result;
}

}  // namespace

const std::string& TopicManagerProxy::zul_staticId() {
    // Must stay equal to the id in TopicManager::zul_staticId, since the string is spelled out
    // separately here.
    static const std::string id = "::Corvane::TopicManager";
    return id;
}

// Null means the caller gave no context; the overload below passes the address of its own, even if
// that is empty.
TopicPrx TopicManagerProxy::createTopic(const std::string& name) {
    return createTopicImpl(name, nullptr);
}
TopicPrx TopicManagerProxy::createTopic(const std::string& name, const Zul::Context& ctx) {
    return createTopicImpl(name, &ctx);
}

TopicPrx TopicManagerProxy::createTopicImpl(const std::string& name, const Zul::Context* ctx) {
    // The operation name is what the servant looks up in its table, so it must match the entry
    // there letter for letter.
    static const std::string op = "createTopic";
    // A topic proxy has to come back, so the check precedes the call.
    zul_checkTwowayOnly(op);
    // Normal mode, in contrast to retrieveTopic: creating changes state, and repeating the call
    // with the same name can end in TopicExists. Raises lists that exception so that it can be
    // told apart from an undeclared one.
    return invoke<TopicManager>(
        *this, op, OperationMode::Normal, ctx, Raises<TopicExists>{},
        [&](TopicManager& servant, const Zul::Current& current) {
            return servant.createTopic(name, current);
        },
        [&](MarshalStream& os) { os.write(name); }, readTopic);
}

TopicPrx TopicManagerProxy::retrieveTopic(const std::string& name) {
    return retrieveTopicImpl(name, nullptr);
}
TopicPrx TopicManagerProxy::retrieveTopic(const std::string& name, const Zul::Context& ctx) {
    return retrieveTopicImpl(name, &ctx);
}

TopicPrx TopicManagerProxy::retrieveTopicImpl(const std::string& name, const Zul::Context* ctx) {
    static const std::string op = "retrieveTopic";
    zul_checkTwowayOnly(op);
    // Idempotent, because looking up a name twice has the same effect as doing it once. The
    // arguments are the same single string as for createTopic; only the operation name, the mode
    // and the declared exception differ.
    return invoke<TopicManager>(
        *this, op, OperationMode::Idempotent, ctx, Raises<NoSuchTopic>{},
        [&](TopicManager& servant, const Zul::Current& current) {
            return servant.retrieveTopic(name, current);
        },
        [&](MarshalStream& os) { os.write(name); }, readTopic);
}

TopicDict TopicManagerProxy::retrieveAllTopics() { return retrieveAllTopicsImpl(nullptr); }
TopicDict TopicManagerProxy::retrieveAllTopics(const Zul::Context& ctx) {
    return retrieveAllTopicsImpl(&ctx);
}

// Without arguments the writer is noArgs, and the lambdas need no captures.
TopicDict TopicManagerProxy::retrieveAllTopicsImpl(const Zul::Context* ctx) {
    static const std::string op = "retrieveAllTopics";
    zul_checkTwowayOnly(op);
    return invoke<TopicManager>(
        *this, op, OperationMode::Idempotent, ctx, Raises<>{},
        [](TopicManager& servant, const Zul::Current& current) {
            return servant.retrieveAllTopics(current);
        },
        noArgs,
        [](MarshalStream& is) {
            TopicDict result;
            // Fills a local dictionary, so a read that throws halfway does not hand a partial
            // result to the caller.
            unmarshal(is, result);
            return result;
        });
}

Zul::ChecksumDict TopicManagerProxy::getInterfaceChecksums() {
    return getInterfaceChecksumsImpl(nullptr);
}
Zul::ChecksumDict TopicManagerProxy::getInterfaceChecksums(const Zul::Context& ctx) {
    return getInterfaceChecksumsImpl(&ctx);
}

Zul::ChecksumDict TopicManagerProxy::getInterfaceChecksumsImpl(const Zul::Context* ctx) {
    static const std::string op = "getInterfaceChecksums";
    zul_checkTwowayOnly(op);
    return invoke<TopicManager>(
        *this, op, OperationMode::Nonmutating, ctx, Raises<>{},
        [](TopicManager& servant, const Zul::Current& current) {
            return servant.getInterfaceChecksums(current);
        },
        noArgs,
        [](MarshalStream& is) {
            Zul::ChecksumDict result;
            // Read by the stream directly, mirroring the direct write in
            // dispatchGetInterfaceChecksums.
            is.read(result);
            return result;
        });
}

}  // namespace Corvane
