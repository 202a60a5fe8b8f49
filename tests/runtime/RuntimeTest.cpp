// The runtime between two communicators of one process, over real loopback
// sockets: delivery forms, contexts, failures, ordering, batches,
// collocation, adapters and proxy marshalling.
#include <Zul/DeferredReply.h>
#include <Zul/ReadScope.h>
#include <Zul/RuntimeStats.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "runtime/Invocation.h"
#include "runtime/Protocol.h"
#include "runtime/RuntimeFixture.h"
#include "support/ClosedPort.h"

using namespace RuntimeTest;

namespace {

// The initializer runs during static initialization, before main starts any test, so the factory
// is in place when the first TestError has to be decoded.
const bool registered = [] {
    Zul::registerUserExceptionFactory("::RuntimeTest::TestError", [] { return std::make_unique<TestError>(); });
    return true;
}();

// A server communicator with an active adapter on 127.0.0.1, port 0, and
// a recording servant "test"; a separate client communicator.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { start({}, {}); }

    // Can be called again with other properties, but only after TearDown(), because it overwrites
    // the handles and the earlier communicators would otherwise never be destroyed.
    void start(const Zul::PropertyDict& serverProps, const Zul::PropertyDict& clientProps) {
        server_ = makeCommunicator(serverProps);
        client_ = makeCommunicator(clientProps);
        // TCP comes first and UDP last. The datagram test takes the UDP port from the end of the
        // endpoint text, so it depends on this order.
        adapter_ = server_->createObjectAdapterWithEndpoints("Test", "tcp://127.0.0.1:0, udp://127.0.0.1:0");
        servant_ = new RecordingServant;
        // The servant is added before activation, so no request can arrive while "test" is still
        // unknown.
        adapter_->add(servant_, Zul::stringToIdentity("test"));
        adapter_->activate();
        // Built by the client's communicator, which does not own the adapter, so calls go over a
        // real socket. The text carries both endpoints, which lets the same proxy be turned into
        // its datagram forms.
        proxy_ = client_->stringToProxy("test @ " + adapter_->getEndpoints());
    }

    // Runs again at the end of tests that call it themselves, and may meet a client that the test
    // has already destroyed, so the fixture counts on destroy() being repeatable.
    void TearDown() override {
        if (client_) client_->destroy();
        if (server_) server_->destroy();
    }

    Zul::CommunicatorPtr server_;
    Zul::CommunicatorPtr client_;
    Zul::ObjectAdapterPtr adapter_;
    RecordingServantPtr servant_;
    Zul::ObjectPrx proxy_;
};

// One encoder of sizes for the marshalling stream and the protocol's own
// fields: the largest int32 is the last size it writes, in five bytes, and
// every path refuses the next one instead of truncating it.
TEST(SizeEncoding, EveryPathWritesTheLargestSizeAndRefusesTheNext) {
    constexpr std::size_t kLargest = 0x7fffffff;
    const Zul::ByteSeq largest{0xff, 0xff, 0xff, 0xff, 0x7f};

    Zul::MarshalStream stream;
    stream.writeSize(kLargest);
    EXPECT_EQ(stream.bytes(), largest);
    EXPECT_THROW(stream.writeSize(kLargest + 1), Zul::MarshalException);

    EXPECT_EQ(ZulInternal::Protocol::encodedSizeSize(kLargest), 5u);
    EXPECT_THROW(ZulInternal::Protocol::encodedSizeSize(kLargest + 1), Zul::MarshalException);
    Zul::ByteSeq raw(5);
    EXPECT_EQ(ZulInternal::Protocol::writeSizeTo(raw.data(), kLargest), raw.data() + 5);
    EXPECT_EQ(raw, largest);
    EXPECT_THROW(ZulInternal::Protocol::writeSizeTo(raw.data(), kLargest + 1), Zul::MarshalException);
}

TEST(EndpointText, ParsesAndPrintsTheDocumentedSyntax) {
    auto c = makeCommunicator();
    CommunicatorGuard guard(c);
    struct Case {
        std::string text;
        std::string printed;  // "" : must be refused
    };
    // The accepted rows show that printing normalizes the spacing around "@" and keeps escapes, so
    // an escaped slash does not split the identity. The refused rows each break one rule: a
    // missing port, a port above 65535, an unknown transport, an IPv6 address without brackets, an
    // unknown mode, a timeout that is no number, a trailing comma, a second plain slash, and "@"
    // with nothing after it.
    const std::vector<Case> cases = {
        {"Corvane/TopicManager @ tcp://127.0.0.1:10000", "Corvane/TopicManager @ tcp://127.0.0.1:10000"},
        {"a@tcp://[::1]:0?timeout=250, udp://localhost:9", "a @ tcp://[::1]:0?timeout=250, udp://localhost:9"},
        {"a#f;batch-datagram @ udp://h:1", "a#f;batch-datagram @ udp://h:1"},
        {"a;oneway", "a;oneway"},
        {"c\\/x/n\\x20 @ tcp://h:1", "c\\/x/n\\x20 @ tcp://h:1"},
        {"a @ tcp://h", ""},
        {"a @ tcp://h:70000", ""},
        {"a @ sctp://h:1", ""},
        {"a @ tcp://::1:5", ""},
        {"a;sometimes @ tcp://h:1", ""},
        {"a @ tcp://h:1?timeout=x", ""},
        {"a @ tcp://h:1,", ""},
        {"a/b/c", ""},
        {"a @", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        if (k.printed.empty()) {
            EXPECT_THROW(c->stringToProxy(k.text), Zul::LocalException);
        } else {
            Zul::ObjectPrx p = c->stringToProxy(k.text);
            EXPECT_EQ(c->proxyToString(p), k.printed);
            // Parsing the printed form must give an equal proxy, so nothing that takes part in
            // equality is lost in the text.
            EXPECT_EQ(c->stringToProxy(c->proxyToString(p)), p);
        }
    }
    // Blank text is not an error: it stands for the null proxy.
    EXPECT_FALSE(c->stringToProxy("  "));
}

TEST(ProxyOrder, EveryAttributeTakesPartInEqualityAndOrder) {
    auto c = makeCommunicator();
    CommunicatorGuard guard(c);
    Zul::ObjectPrx base = c->stringToProxy("a @ tcp://127.0.0.1:1");
    // Each entry after the first differs from the base in one attribute, and the last is null. An
    // attribute left out of the comparison would make two entries equal and fail the matrix below.
    // A new proxy attribute needs an entry here.
    std::vector<Zul::ObjectPrx> variants = {
        base,
        base->zul_identity(Zul::stringToIdentity("b")),
        base->zul_facet("f"),
        base->zul_oneway(),
        base->zul_batchOneway(),
        base->zul_datagram(),
        base->zul_context({{"k", "v"}}),
        base->zul_timeout(5),
        c->stringToProxy("a @ tcp://127.0.0.1:2"),
        Zul::ObjectPrx(),
    };
    for (std::size_t i = 0; i < variants.size(); ++i) {
        for (std::size_t j = 0; j < variants.size(); ++j) {
            const auto& a = variants[i];
            const auto& b = variants[j];
            EXPECT_EQ(a == b, i == j) << i << " " << j;
            if (i != j) {
                // Exactly one of the two directions must hold. If both were false, an ordered
                // container would treat two different proxies as the same key.
                EXPECT_NE(a < b, b < a) << i << " " << j;  // strict and total
            } else {
                EXPECT_FALSE(a < b);
            }
        }
    }
    // The two proxies were parsed separately, so this passes only if equality looks at content and
    // not at the address of the object.
    EXPECT_EQ(base, c->stringToProxy("a @ tcp://127.0.0.1:1"));
}

TEST(ProxyMarshalling, NullAndFullProxiesRoundTrip) {
    auto c = makeCommunicator();
    CommunicatorGuard guard(c);
    // The endpoint timeout of 9 and the proxy timeout of 77 differ on purpose, so mixing up the
    // two fields while marshalling would show.
    Zul::ObjectPrx full = c->stringToProxy("x/y#f;batch-oneway @ tcp://[::1]:4?timeout=9, udp://h:5")
                              ->zul_context({{"a", "b"}})
                              ->zul_timeout(77);
    Zul::MarshalStream os(c->instance());
    os.write(Zul::ObjectPrx());
    os.write(full);
    Zul::MarshalStream is(c->instance());
    is.bytes() = os.bytes();
    // Starts out non-null, so the check below proves that reading a null proxy overwrites the old
    // value instead of leaving it alone.
    Zul::ObjectPrx a = full, b;
    is.read(a);
    is.read(b);
    EXPECT_FALSE(a);
    EXPECT_EQ(b, full);
    EXPECT_EQ(is.remaining(), 0u);

    // Truncated at every length: a clear failure, never a crash.
    for (std::size_t n = 0; n + 1 < os.size(); ++n) {
        // The offset of 1 skips the null proxy, which takes a single byte, so only the full proxy
        // is cut. If the stream held 51 bytes, the full proxy would take 50 and n would run from 0
        // to 49, one byte short of complete.
        Zul::MarshalStream cut(c->instance());
        cut.bytes().assign(os.bytes().begin() + 1, os.bytes().begin() + 1 + n);
        Zul::ObjectPrx p;
        EXPECT_THROW(cut.read(p), Zul::MarshalException) << n;
    }
    // The bytes are complete this time. What is missing is the communicator instance, without
    // which a stream cannot build a proxy, and that has an exception type of its own.
    Zul::MarshalStream noInstance;
    noInstance.bytes().assign(os.bytes().begin() + 1, os.bytes().end());
    Zul::ObjectPrx p;
    EXPECT_THROW(noInstance.read(p), Zul::ProxyUnmarshalException);
}

TEST_F(RuntimeTest, TwowayCarriesParametersModeAndWholeContext) {
    // Covers an empty key, a control character in a key and a zero byte inside a value. The
    // explicit length 3 is needed because building the string from the literal alone would stop at
    // the zero byte.
    const Zul::Context ctx = {{"cost", "3"}, {"", "empty key"}, {"k\n", std::string("v\0x", 3)}};
    Zul::ByteSeq out;
    ASSERT_TRUE(proxy_->zul_invoke("echo", Zul::OperationMode::Idempotent, bytesOf("hello"), out, ctx));
    EXPECT_EQ(out, bytesOf("hello"));
    auto seen = servant_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ctx, ctx);
    EXPECT_EQ(seen[0].mode, Zul::OperationMode::Idempotent);
    EXPECT_TRUE(seen[0].hasConnection);
    // Zero is the id of a request that expects no reply, so a twoway must carry another value.
    EXPECT_NE(seen[0].requestId, 0);

    // The proxy's default context is sent when none is given.
    Zul::ObjectPrx withCtx = proxy_->zul_context({{"d", "1"}});
    ASSERT_TRUE(withCtx->zul_invoke("echo", Zul::OperationMode::Normal, {}, out));
    EXPECT_EQ(servant_->seen().back().ctx, (Zul::Context{{"d", "1"}}));
    // The earlier call left "hello" in this buffer, so an empty result proves that the reply
    // replaces the contents and does not append to them.
    EXPECT_TRUE(out.empty());
}

TEST_F(RuntimeTest, OnewayCarriesParametersModeAndWholeContext) {
    // A oneway request is written straight into the connection's buffer;
    // a long context takes the request head past what fits on the stack.
    const Zul::Context small = {{"cost", "3"}, {"k\n", std::string("v\0x", 3)}};
    const Zul::Context large = {{"key", std::string(1000, 'v')}, {"", "empty key"}};
    Zul::ObjectPrx oneway = proxy_->zul_oneway();
    Zul::ByteSeq out;
    ASSERT_TRUE(oneway->zul_invoke("echo", Zul::OperationMode::Idempotent, bytesOf("first"), out, small));
    ASSERT_TRUE(oneway->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("second"), out, large));
    ASSERT_TRUE(oneway->zul_context({{"d", "1"}})->zul_invoke("echo", Zul::OperationMode::Normal, {}, out));
    proxy_->zul_ping();  // answered after the oneways before it
    auto seen = servant_->seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].params, bytesOf("first"));
    EXPECT_EQ(seen[0].ctx, small);
    EXPECT_EQ(seen[0].mode, Zul::OperationMode::Idempotent);
    EXPECT_EQ(seen[1].params, bytesOf("second"));
    EXPECT_EQ(seen[1].ctx, large);
    EXPECT_EQ(seen[1].mode, Zul::OperationMode::Normal);
    EXPECT_EQ(seen[2].ctx, (Zul::Context{{"d", "1"}}));  // the proxy's own context
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].requestId, 0);
}

TEST_F(RuntimeTest, BaseObjectOperationsAnswerRemotely) {
    // A Blobject takes every operation itself; a plain servant answers
    // the base-object operations from its type ids.
    adapter_->add(new Zul::Object, Zul::stringToIdentity("plain"));
    // Changing only the identity keeps the endpoints, so the new servant is reached through the
    // same adapter.
    Zul::ObjectPrx plain = proxy_->zul_identity(Zul::stringToIdentity("plain"));
    EXPECT_TRUE(plain->zul_isA("::Zul::Object"));
    EXPECT_FALSE(plain->zul_isA("::Other"));
    EXPECT_EQ(plain->zul_id(), "::Zul::Object");
    EXPECT_EQ(plain->zul_ids(), (Zul::StringSeq{"::Zul::Object"}));
    EXPECT_NO_THROW(plain->zul_ping());
    proxy_->zul_ping();
    // The ping shows up in the servant's record, which proves that a Blobject receives even the
    // base-object operations through zul_invoke.
    EXPECT_EQ(servant_->seen().back().operation, "zul_ping");
    EXPECT_THROW(plain->zul_oneway()->zul_isA("::Zul::Object"), Zul::TwowayOnlyException);
}

namespace {

// Records through which entry point each request came, and what with.
class EntryRecordingBlobject : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq& out, const Zul::Current& current) override {
        return note("invoke", in, out, current);
    }
    bool zul_invokeSpan(std::span<const Zul::Byte> in, Zul::ByteSeq& out, const Zul::Current& current) override {
        return note("span", Zul::ByteSeq(in.begin(), in.end()), out, current);
    }
    std::vector<std::pair<std::string, Zul::ByteSeq>> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    bool note(const std::string& entry, const Zul::ByteSeq& in, Zul::ByteSeq& out, const Zul::Current&) {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(entry, in);
        out = in;
        return true;
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Zul::ByteSeq>> entries_;
};

}  // namespace

// A request from the wire, in every form, reaches a Blobject through
// zul_invokeSpan; a collocated call, whose in-parameters are the caller's
// own buffer, through zul_invoke.
TEST_F(RuntimeTest, ABlobjectGetsWireRequestsAsASpanAndCollocatedCallsAsABuffer) {
    ZulUtil::Handle<EntryRecordingBlobject> servant = new EntryRecordingBlobject;
    adapter_->add(servant, Zul::stringToIdentity("entry"));
    const Zul::ObjectPrx remote = proxy_->zul_identity(Zul::stringToIdentity("entry"));
    const Zul::ObjectPrx collocated = server_->stringToProxy("entry @ " + adapter_->getEndpoints());
    struct Case {
        const char* name;
        Zul::ObjectPrx proxy;
        const char* entry;
    };
    const std::vector<Case> cases = {
        {"twoway", remote, "span"},
        {"oneway", remote->zul_oneway(), "span"},
        {"batch oneway", remote->zul_batchOneway(), "span"},
        {"datagram", remote->zul_datagram(), "span"},
        {"collocated twoway", collocated, "invoke"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = servant->entries().size();
        Zul::ByteSeq out;
        ASSERT_TRUE(c.proxy->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf(c.name), out));
        c.proxy->zul_flushBatchRequests();
        ASSERT_TRUE(waitUntil([&] { return servant->entries().size() == before + 1; }));
        const auto entry = servant->entries().back();
        EXPECT_EQ(entry.first, c.entry);
        EXPECT_EQ(entry.second, bytesOf(c.name));
    }
}

TEST_F(RuntimeTest, EachFailureKindCrossesTheWire) {
    Zul::ByteSeq out;
    // A declared (registered) user exception comes back as itself.
    EXPECT_FALSE(proxy_->zul_invoke("fail:user", Zul::OperationMode::Normal, {}, out));
    // After a false return, the out buffer holds the encoded exception instead of results.
    // Decoding it looks up the registered factory by type id and throws the rebuilt object.
    Zul::MarshalStream is(client_->instance());
    is.bytes() = out;
    try {
        is.raiseUserException();
        FAIL();
    } catch (const TestError& ex) {
        EXPECT_EQ(ex.reason, "declared");
    }

    // The second argument is passed only for its type, since a generic lambda cannot be given an
    // explicit template argument in a plain call. The handler for Kind has to stand before the one
    // for LocalException, which would otherwise catch the expected exception as well. A type
    // derived from Kind also passes.
    auto expectKind = [&](const std::string& op, auto kind, Zul::ObjectPrx prx) {
        SCOPED_TRACE(op);
        using Kind = decltype(kind);
        try {
            prx->zul_invoke(op, Zul::OperationMode::Normal, {}, out);
            ADD_FAILURE() << "no exception";
        } catch (const Kind&) {
        } catch (const Zul::LocalException& ex) {
            ADD_FAILURE() << "got " << ex;
        }
    };
    expectKind("fail:object", Zul::ObjectNotExistException(__FILE__, __LINE__), proxy_);
    expectKind("fail:operation", Zul::OperationNotExistException(__FILE__, __LINE__), proxy_);
    // The servant threw a TimeoutException, but the client must see an unknown local failure, so
    // that it cannot mistake a timeout inside the server for one of its own call.
    expectKind("fail:local", Zul::UnknownLocalException(__FILE__, __LINE__), proxy_);
    expectKind("fail:std", Zul::UnknownException(__FILE__, __LINE__), proxy_);
    // The servant throws an int here, so the dispatcher has to catch more than std::exception to
    // be able to send a reply.
    expectKind("fail:unknown", Zul::UnknownException(__FILE__, __LINE__), proxy_);
    expectKind("echo", Zul::ObjectNotExistException(__FILE__, __LINE__),
               proxy_->zul_identity(Zul::stringToIdentity("nobody")));
    // The identity exists and only the facet does not, which must be told apart from a missing
    // object.
    expectKind("echo", Zul::FacetNotExistException(__FILE__, __LINE__), proxy_->zul_facet("nofacet"));

    try {
        proxy_->zul_identity(Zul::stringToIdentity("cat/nobody"))->zul_ping();
        FAIL();
    } catch (const Zul::ObjectNotExistException& ex) {
        // The exception names the object and the operation that were asked for, including the
        // category part of the identity.
        EXPECT_EQ(ex.id, Zul::stringToIdentity("cat/nobody"));
        EXPECT_EQ(ex.operation, "zul_ping");
    }

    // The servant base answers only the base-object operations.
    adapter_->add(new Zul::Object, Zul::stringToIdentity("plain"));
    expectKind("forward", Zul::OperationNotExistException(__FILE__, __LINE__),
               proxy_->zul_identity(Zul::stringToIdentity("plain")));
}

TEST_F(RuntimeTest, OnewaysOfOneConnectionAreDispatchedInOrder) {
    Zul::ObjectPrx oneway = proxy_->zul_oneway();
    constexpr int kCount = 20000;
    for (int k = 0; k < kCount; ++k) {
        std::string s = std::to_string(k);
        Zul::ByteSeq out;
        ASSERT_TRUE(oneway->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf(s), out));
    }
    // The stream's last requests leave without another call, and a twoway
    // behind them is neither held back with them nor put before them.
    proxy_->zul_ping();
    EXPECT_EQ(servant_->count(), kCount + 1u);
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == kCount + 1u; }));
    auto seen = servant_->seen();
    EXPECT_EQ(seen.back().operation, "zul_ping");
    for (int k = 0; k < kCount; ++k) {
        ASSERT_EQ(seen[static_cast<std::size_t>(k)].params, bytesOf(std::to_string(k))) << k;
        ASSERT_EQ(seen[static_cast<std::size_t>(k)].requestId, 0);
    }
}

TEST_F(RuntimeTest, BatchesWaitForAFlushByProxyOrCommunicator) {
    Zul::ObjectPrx batch = proxy_->zul_batchOneway();
    Zul::ByteSeq out;
    for (int k = 0; k < 3; ++k) batch->zul_invoke("echo", Zul::OperationMode::Normal, {}, out);
    // A twoway on the same connection is answered after anything sent
    // before it; the batch was not sent.
    proxy_->zul_ping();
    // The single record is the ping itself; the three batched requests are still at the client.
    EXPECT_EQ(servant_->count(), 1u);
    batch->zul_flushBatchRequests();
    // One ping and three flushed requests make 4. The five sent next bring the total to 9.
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 4; }));

    for (int k = 0; k < 5; ++k) batch->zul_invoke("echo", Zul::OperationMode::Normal, {}, out);
    client_->flushBatchRequests();
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 9; }));
    for (const auto& s : servant_->seen()) {
        // The ping is in the record too and has a reply id, so only the batched operations are
        // checked for zero.
        if (s.operation == "echo") {
            EXPECT_EQ(s.requestId, 0);
        }
    }
}

TEST_F(RuntimeTest, BatchIsSentOnItsOwnOnceItReachesTheSizeBound) {
    // SetUp() has already started a pair with default properties. It must be destroyed before
    // start() puts a configured pair in its place.
    TearDown();
    start({}, {{"Zul.BatchAutoFlushSize", "4"}});  // 4 KiB
    Zul::ObjectPrx batch = proxy_->zul_batchOneway();
    Zul::ByteSeq out;
    const Zul::ByteSeq kib(1024, 7);
    // Four payloads of 1024 bytes already make 4096, so ten requests cross the bound more than
    // once and most of them leave without a flush. The last ones stay below it and remain queued,
    // which is why the count must not reach 10.
    for (int k = 0; k < 10; ++k) batch->zul_invoke("echo", Zul::OperationMode::Normal, kib, out);
    // At least the first batches went without any flush.
    ASSERT_TRUE(waitUntil([&] { return servant_->count() >= 6; }));
    EXPECT_LT(servant_->count(), 10u);
}

// The k-th request of caller t: its place, and a length that varies.
std::string callerText(int t, int k) { return std::to_string(t) + ":" + std::to_string(k) + std::string(k % 300, '.'); }

// Runs `callers` threads that each send `each` requests "echo" with
// callerText through `proxy`: the even ones by zul_invoke, the odd ones by
// zul_trySend (which marshals the request itself); `after(k)` runs after
// each caller's k-th request.
void sendFromCallers(const Zul::ObjectPrx& proxy, int callers, int each,
                     const std::function<void(int)>& after = nullptr) {
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            Zul::ByteSeq out;
            for (int k = 0; k < each; ++k) {
                const Zul::ByteSeq params = bytesOf(callerText(t, k));
                if (t % 2 == 0) {
                    proxy->zul_invoke("echo", Zul::OperationMode::Normal, params, out);
                } else {
                    ASSERT_TRUE(proxy->zul_trySend("echo", Zul::OperationMode::Normal, params, {}, nullptr));
                }
                if (after) after(k);
            }
        });
    }
    for (auto& t : threads) t.join();
}

// Every caller's requests arrived in the order it sent them.
void expectEachCallersOrder(const std::vector<Seen>& seen, int callers) {
    std::vector<int> next(static_cast<std::size_t>(callers), 0);
    for (const auto& s : seen) {
        const std::string text(s.params.begin(), s.params.end());
        const int t = std::stoi(text.substr(0, text.find(':')));
        const int k = next[static_cast<std::size_t>(t)]++;
        ASSERT_EQ(text, callerText(t, k));
    }
}

TEST_F(RuntimeTest, OnewayStreamsOfSeveralCallersOnOneConnectionKeepEachTheirOrder) {
    // Streams from several threads on one connection: whichever caller
    // finds a stream's worth pending writes it itself, the others queue
    // behind that write, and the reactor writes the rest; half of the
    // callers use typed marshalling (zul_trySend), half zul_invoke.
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    sendFromCallers(proxy_->zul_oneway(), kThreads, kEach);
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == kThreads * kEach; })) << servant_->count();
    expectEachCallersOrder(servant_->seen(), kThreads);
}

TEST_F(RuntimeTest, BatchedCallersOnOneConnectionKeepEachTheirRequestsAndOrder) {
    // Callers on several threads write into the one batch of the
    // connection, with flushes and size-bound sends crossing each other;
    // half of them by zul_invoke, which writes its request in one step,
    // half by zul_trySend, which marshals it into the batch it holds.
    TearDown();
    start({}, {{"Zul.BatchAutoFlushSize", "1"}});  // 1 KiB: a batch leaves every few requests
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    Zul::ObjectPrx batch = proxy_->zul_batchOneway();
    sendFromCallers(batch, kThreads, kEach, [&](int k) {
        if (k % 37 == 0 || k == kEach - 1) batch->zul_flushBatchRequests();
    });
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == kThreads * kEach; })) << servant_->count();
    expectEachCallersOrder(servant_->seen(), kThreads);
}

TEST_F(RuntimeTest, ABatchedRequestThatCannotBeSentLeavesTheBatchAsItWas) {
    TearDown();
    start({}, {{"Zul.MessageSizeMax", "1"}});  // 1 KiB
    Zul::ObjectPrx batch = proxy_->zul_batchOneway();
    Zul::ByteSeq out;
    const Zul::ByteSeq tooLarge(2048, 1);
    batch->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("a"), out);
    batch->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("b"), out);
    // Refused before it is written, and refused once marshalled into the
    // batch (zul_trySend): either way the batch keeps what it had.
    EXPECT_THROW(batch->zul_invoke("echo", Zul::OperationMode::Normal, tooLarge, out), Zul::MemoryLimitException);
    EXPECT_THROW(batch->zul_trySend("echo", Zul::OperationMode::Normal, tooLarge, {}, nullptr),
                 Zul::MemoryLimitException);
    batch->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("c"), out);
    batch->zul_flushBatchRequests();
    proxy_->zul_ping();  // answered after the batch: the connection is sound, nothing malformed went
    std::vector<std::string> seen;
    for (const auto& r : servant_->seen()) {
        if (r.operation == "echo") seen.emplace_back(r.params.begin(), r.params.end());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RuntimeTest, ABatchToSeveralTargetsReachesEachWithItsOwnOperationAndContext) {
    // Runs of requests to one target, broken by another operation, another
    // context and a target that does not exist, which loses its requests
    // only.
    Zul::ObjectPrx batch = proxy_->zul_batchOneway();
    Zul::ObjectPrx withContext = batch->zul_context({{"k", "v"}});
    Zul::ObjectPrx missing = client_->stringToProxy("missing @ " + adapter_->getEndpoints())->zul_batchOneway();
    Zul::ByteSeq out;
    const std::vector<std::pair<Zul::ObjectPrx, std::string>> sends = {
        {batch, "echo"},       {batch, "echo"},       {missing, "echo"}, {missing, "echo"}, {batch, "echo"},
        {withContext, "echo"}, {withContext, "echo"}, {batch, "other"},  {batch, "echo"},
    };
    for (std::size_t k = 0; k < sends.size(); ++k) {
        sends[k].first->zul_invoke(sends[k].second, Zul::OperationMode::Normal, bytesOf(std::to_string(k)), out);
    }
    batch->zul_flushBatchRequests();
    proxy_->zul_ping();  // answered after the batch was dispatched
    std::vector<std::string> seen;
    for (const auto& s : servant_->seen()) {
        if (s.operation == "zul_ping") continue;
        seen.push_back(s.operation + " " + std::string(s.params.begin(), s.params.end()) + (s.ctx.empty() ? "" : " k"));
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"echo 0", "echo 1", "echo 4", "echo 5 k", "echo 6 k", "other 7", "echo 8"}));
}

TEST_F(RuntimeTest, TwowayToALocalAdapterIsCollocatedOthersTravel) {
    Zul::ObjectPrx local = server_->stringToProxy("test @ " + adapter_->getEndpoints());
    Zul::ByteSeq out;
    ASSERT_TRUE(local->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("x"), out));
    EXPECT_EQ(out, bytesOf("x"));
    auto seen = servant_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(seen[0].hasConnection);
    EXPECT_TRUE(static_cast<ZulInternal::Delegate&>(*local->zul_delegate()).isCollocated());

    // Same results and failures as remote.
    EXPECT_THROW(local->zul_invoke("fail:local", Zul::OperationMode::Normal, {}, out), Zul::UnknownLocalException);
    EXPECT_FALSE(local->zul_invoke("fail:user", Zul::OperationMode::Normal, {}, out));
    EXPECT_THROW(local->zul_identity(Zul::stringToIdentity("none"))->zul_ping(), Zul::ObjectNotExistException);
    adapter_->add(new Zul::Object, Zul::stringToIdentity("plain"));
    EXPECT_THROW(
        local->zul_identity(Zul::stringToIdentity("plain"))->zul_invoke("forward", Zul::OperationMode::Normal, {}, out),
        Zul::OperationNotExistException);
    // A proxy without endpoints reaches a servant of an adapter here.
    server_->stringToProxy("test")->zul_ping();
    EXPECT_EQ(servant_->seen().back().thread, std::this_thread::get_id());

    // Oneways always go through a connection.
    local->zul_oneway()->zul_invoke("echo", Zul::OperationMode::Normal, {}, out);
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 5; }));
    EXPECT_TRUE(servant_->seen().back().hasConnection);
    EXPECT_NE(servant_->seen().back().thread, std::this_thread::get_id());
}

TEST_F(RuntimeTest, AdapterRegistryAndDeactivation) {
    const Zul::Identity id = Zul::stringToIdentity("two");
    Zul::ObjectPtr servant = new RecordingServant;
    Zul::ObjectPrx prx = adapter_->add(servant, id);
    EXPECT_EQ(prx->zul_getIdentity(), id);
    EXPECT_EQ(adapter_->find(id), servant);
    // The identity alone decides: even adding the same servant again under it is refused.
    EXPECT_THROW(adapter_->add(servant, id), Zul::AlreadyRegisteredException);
    // The first field is the name and it is empty; a category alone does not make an identity.
    EXPECT_THROW(adapter_->add(servant, Zul::Identity{"", "c"}), Zul::IllegalIdentityException);
    EXPECT_EQ(adapter_->remove(id), servant);
    EXPECT_FALSE(adapter_->find(id));
    EXPECT_THROW(adapter_->remove(id), Zul::NotRegisteredException);
    // The fixture's adapter already holds the name "Test", and names must be unique within a
    // communicator.
    EXPECT_THROW(server_->createObjectAdapterWithEndpoints("Test", ""), Zul::ObjectAdapterIdInUseException);

    // Makes sure that a connection is open before the adapter goes away, so the last check covers
    // a connection that was lost as well as a refused new one.
    proxy_->zul_ping();
    adapter_->deactivate();
    adapter_->waitForDeactivate();
    EXPECT_TRUE(adapter_->isDeactivated());
    // Once deactivated, the registry refuses changes even for "test", which was still registered.
    EXPECT_THROW(adapter_->add(servant, id), Zul::ObjectAdapterDeactivatedException);
    EXPECT_THROW(adapter_->remove(Zul::stringToIdentity("test")), Zul::ObjectAdapterDeactivatedException);
    EXPECT_THROW(adapter_->createProxy(id), Zul::ObjectAdapterDeactivatedException);
    // The client learns it as a connection failure, never a hang.
    EXPECT_THROW(proxy_->zul_ping(), Zul::SocketException);
}

TEST_F(RuntimeTest, TwowaysOfOneConnectionOverlapOnlyWhenConfigured) {
    for (const std::string concurrent : {"0", "1"}) {
        SCOPED_TRACE(concurrent);
        TearDown();
        start({{"Test.Dispatch", "pool"}, {"Zul.Connection.ConcurrentDispatch", concurrent}}, {});
        std::thread first([&] {
            Zul::ByteSeq out;
            proxy_->zul_invoke("block", Zul::OperationMode::Normal, {}, out);
        });
        ASSERT_TRUE(waitUntil([&] { return servant_->count() == 1; }));
        const std::int64_t read = Zul::runtimeStats(server_).messagesIn;
        std::thread second([&] {
            Zul::ByteSeq out;
            proxy_->zul_invoke("echo", Zul::OperationMode::Normal, {}, out);
        });
        if (concurrent == "1") {
            EXPECT_TRUE(waitUntil([&] { return servant_->count() == 2; }));  // passes the blocked one
        } else {
            // The server has read the second request: one that overtakes
            // is dispatched from here on, while the first still blocks.
            EXPECT_TRUE(waitUntil([&] { return Zul::runtimeStats(server_).messagesIn > read; }));
        }
        servant_->release();
        first.join();
        second.join();
        const auto seen = servant_->seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].operation, "echo");
        EXPECT_EQ(seen[1].whileBlocked, concurrent == "1");
    }
}

// A connection whose dispatch queue is full stops reading and goes on once
// the pool takes the queue, here while the servant is still held by the
// first request: after the release, every request of the flood is
// dispatched, once and in order, and the connection still answers.
TEST_F(RuntimeTest, AFullDispatchQueueHoldsTheReadingBackAndLosesNothing) {
    TearDown();
    start({{"Test.Dispatch", "pool"}, {"Zul.Connection.DispatchQueueMax", "1"}}, {});
    Zul::ObjectPrx oneway = proxy_->zul_oneway();
    Zul::ByteSeq out;
    oneway->zul_invoke("block", Zul::OperationMode::Normal, {}, out);
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 1; }));  // the drain is busy

    // About 150 KiB, many times the bound, and few enough for the sockets'
    // buffers to hold while the server does not read.
    constexpr int kFlood = 300;
    const std::string padding(500, '.');
    for (int k = 0; k < kFlood; ++k) {
        ASSERT_TRUE(oneway->zul_invoke("seq", Zul::OperationMode::Normal, bytesOf(std::to_string(k) + padding), out));
    }
    servant_->release();
    ASSERT_TRUE(proxy_->zul_timeout(20000)->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("after"), out));
    EXPECT_EQ(out, bytesOf("after"));
    const auto seen = servant_->seen();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFlood + 2));
    for (int k = 0; k < kFlood; ++k) {
        ASSERT_EQ(seen[static_cast<std::size_t>(k + 1)].params, bytesOf(std::to_string(k) + padding)) << k;
    }
}

TEST_F(RuntimeTest, DeactivationLetsADispatchInProgressFinish) {
    std::thread caller([&] {
        Zul::ByteSeq out;
        EXPECT_NO_THROW(proxy_->zul_invoke("block", Zul::OperationMode::Normal, bytesOf("z"), out));
        EXPECT_EQ(out, bytesOf("z"));
    });
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 1; }));
    // Must return while the dispatch is still blocked. If it waited, release() on the next line
    // would never be reached. Waiting is the job of waitForDeactivate(), which therefore comes
    // after the release.
    adapter_->deactivate();
    servant_->release();
    adapter_->waitForDeactivate();
    caller.join();
}

TEST_F(RuntimeTest, ConnectFailureIsReportedAndTwowayNeverHangs) {
    const CorvaneTestSupport::ClosedPort closed;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(closed.port());
    Zul::ObjectPrx dead = client_->stringToProxy("test @ " + endpoint);
    try {
        dead->zul_ping();
        ADD_FAILURE() << "the ping to a refusing port succeeded";
    } catch (const Zul::ConnectionRefusedException& ex) {
        // One line for people: the kind, where it was going, the cause;
        // no source location.
        EXPECT_EQ(std::string(ex.what()),
                  "Zul::ConnectionRefusedException: connecting to " + endpoint + ": Connection refused (errno 111)");
    }
}

// A peer whose kernel accepts connections while the process never answers
// (stopped, or stuck) fails a call within the connect timeout, once: the
// call is not tried again on a new connection, and the failure says where
// it was going and which bound ran out.
TEST(ConnectTimeoutTest, AFrozenPeerFailsTheCallOnceWithinTheBound) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto client = makeCommunicator({{"Zul.Connection.ConnectTimeout", "300"}, {"Zul.RetryIntervals", "0 0"}});
    CommunicatorGuard guard(client);
    try {
        client->stringToProxy("frozen @ " + endpoint)->zul_ping();
        ADD_FAILURE() << "the ping to a peer that never answers succeeded";
    } catch (const Zul::ConnectTimeoutException& ex) {
        EXPECT_EQ(std::string(ex.what()), "Zul::ConnectTimeoutException: connecting to " + endpoint +
                                              ": no connection within 300 ms (Zul.Connection.ConnectTimeout)");
    }
    // Every connection the client made waits in the listener's queue.
    int connections = 0;
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ++connections) ::close(fd);
    EXPECT_EQ(connections, 1);
    ::close(listener);
}

TEST(ProxyText, AProxyWithoutAtSaysSo) {
    auto c = makeCommunicator();
    CommunicatorGuard guard(c);
    for (const std::string text : {"Corvane/TopicManager tcp://127.0.0.1:10000", "tcp://127.0.0.1:10000"}) {
        SCOPED_TRACE(text);
        try {
            c->stringToProxy(text);
            ADD_FAILURE() << "parsed";
        } catch (const Zul::ProxyParseException& ex) {
            EXPECT_NE(std::string(ex.what()).find("has no `@' between the identity and the endpoints"),
                      std::string::npos)
                << ex.what();
        }
    }
}

// Oneways to a refused port are queued while the connection is being
// made and lost when it fails; a later invocation must report that loss,
// even for an idempotent operation, instead of retrying onto a fresh
// connection and losing the next request the same way.
TEST_F(RuntimeTest, OnewaysLostWithARefusedConnectionAreReportedNotRetriedAway) {
    // A port nothing can listen on meanwhile: a deactivated adapter's port
    // may be taken by a test running in parallel.
    const CorvaneTestSupport::ClosedPort closed;
    Zul::ObjectPrx dead =
        client_->stringToProxy("test @ tcp://127.0.0.1:" + std::to_string(closed.port()))->zul_oneway();
    Zul::ByteSeq out;
    bool reported = false;
    // Up to 200 rounds with a pause of 5 ms allow about a second for the connection attempt to
    // fail. The first calls may well succeed, because they are only queued; the test asks that
    // some later one throws.
    for (int i = 0; i < 200 && !reported; ++i) {
        try {
            dead->zul_invoke("event", Zul::OperationMode::Idempotent, {1, 2, 3}, out);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (const Zul::SocketException&) {
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
}

TEST_F(RuntimeTest, DestroyFailsCallsInProgress) {
    std::thread caller([&] {
        Zul::ByteSeq out;
        EXPECT_THROW(proxy_->zul_invoke("block", Zul::OperationMode::Normal, {}, out),
                     Zul::CommunicatorDestroyedException);
    });
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 1; }));
    client_->destroy();
    // The servant is still blocked at this point, so the caller can only have been freed by
    // destroy() and not by a reply.
    caller.join();
    // Frees the dispatch that is still held in the server, so it is not left waiting when
    // TearDown() destroys that communicator.
    servant_->release();
    EXPECT_THROW(proxy_->zul_ping(), Zul::CommunicatorDestroyedException);
    EXPECT_THROW(client_->stringToProxy("a"), Zul::CommunicatorDestroyedException);
}

TEST_F(RuntimeTest, DestroyDeliversQueuedOnewaysAndFlushesQueuedBatches) {
    // A flood of oneways, far more than the socket takes at once, and a
    // batch that nobody flushed: destroying the communicator sends all of
    // it before it closes, without a ping to wait for.
    enum class Form { Oneway, Batch, BatchDatagram };
    struct Case {
        const char* name;
        Form form;
        int count;
    };
    bool first = true;
    for (const Case& c : {Case{"oneway", Form::Oneway, 20000}, Case{"batched, never flushed", Form::Batch, 5000},
                          Case{"batched datagrams, never flushed", Form::BatchDatagram, 20}}) {
        SCOPED_TRACE(c.name);
        if (!std::exchange(first, false)) {
            TearDown();
            start({}, {});
        }
        const std::size_t before = servant_->count();
        Zul::ObjectPrx target = c.form == Form::Oneway  ? proxy_->zul_oneway()
                                : c.form == Form::Batch ? proxy_->zul_batchOneway()
                                                        : proxy_->zul_batchDatagram();
        const Zul::ByteSeq data(c.form == Form::BatchDatagram ? 64 : 512, 7);
        Zul::ByteSeq out;
        for (int k = 0; k < c.count; ++k) target->zul_invoke("echo", Zul::OperationMode::Normal, data, out);
        client_->destroy();
        EXPECT_TRUE(waitUntil([&] { return servant_->count() == before + static_cast<std::size_t>(c.count); }))
            << servant_->count() - before << " of " << c.count;
    }
}

TEST_F(RuntimeTest, DatagramFormsTravelOverUdp) {
    Zul::ByteSeq out;
    Zul::ObjectPrx datagram = proxy_->zul_datagram();
    EXPECT_TRUE(datagram->zul_isDatagram());
    ASSERT_TRUE(datagram->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("d1"), out, {{"c", "1"}}));
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 1; }));
    EXPECT_EQ(servant_->seen()[0].ctx, (Zul::Context{{"c", "1"}}));
    EXPECT_EQ(servant_->seen()[0].params, bytesOf("d1"));

    Zul::ObjectPrx batch = proxy_->zul_batchDatagram();
    for (int k = 0; k < 50; ++k) batch->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("b"), out);
    // All 50 are still queued; the one record is the single datagram from before. The flush then
    // brings the count to 51.
    EXPECT_EQ(servant_->count(), 1u);
    batch->zul_flushBatchRequests();
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 51; }));

    // A request that cannot fit in one datagram fails at the caller.
    EXPECT_THROW(datagram->zul_invoke("echo", Zul::OperationMode::Normal, Zul::ByteSeq(70000), out),
                 Zul::DatagramLimitException);
    // A malformed datagram is dropped; the receiver goes on.
    {
        const std::string eps = adapter_->getEndpoints();
        const int udpPort = std::stoi(eps.substr(eps.rfind(':') + 1));
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(udpPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Begins with the same four characters as validateFrame(), so a receiver that looked only
        // at those would go on to parse the rest.
        const char junk[] = "ZulP not really a frame";
        ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }
    ASSERT_TRUE(datagram->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("d2"), out));
    // One single datagram, 50 batched ones and this one make 52. Neither the oversized request nor
    // the junk may have been counted.
    ASSERT_TRUE(waitUntil([&] { return servant_->count() == 52; }));
    EXPECT_EQ(servant_->seen().back().params, bytesOf("d2"));

    // A datagram proxy without UDP endpoints has nowhere to go.
    EXPECT_THROW(client_->stringToProxy("t;datagram @ tcp://127.0.0.1:1")->zul_ping(), Zul::NoEndpointException);
}

TEST(EndpointsTest, Ipv6AndHostNamesWork) {
    auto server = makeCommunicator();
    CommunicatorGuard serverGuard(server);
    auto client = makeCommunicator();
    CommunicatorGuard clientGuard(client);
    for (const std::string listen : {"tcp://[::1]:0", "tcp://localhost:0"}) {
        SCOPED_TRACE(listen);
        auto adapter = server->createObjectAdapterWithEndpoints("A" + listen, listen);
        adapter->add(new Zul::Object, Zul::stringToIdentity("o"));
        adapter->activate();
        const std::string eps = adapter->getEndpoints();
        EXPECT_EQ(eps.find(":0"), std::string::npos) << eps;  // the real port
        EXPECT_TRUE(client->stringToProxy("o @ " + eps)->zul_isA("::Zul::Object"));
    }
    // An endpoint that refuses is passed over for the next one, a numeric
    // address and a host name alike.
    auto adapter = server->createObjectAdapterWithEndpoints("B", "tcp://127.0.0.1:0");
    adapter->add(new Zul::Object, Zul::stringToIdentity("o"));
    adapter->activate();
    const std::string eps = adapter->getEndpoints();
    const CorvaneTestSupport::ClosedPort closed;
    for (const std::string refusing : {"tcp://127.0.0.1:", "tcp://localhost:"}) {
        SCOPED_TRACE(refusing);
        const std::string text = "o @ " + refusing + std::to_string(closed.port()) + ", " + eps;
        EXPECT_TRUE(client->stringToProxy(text)->zul_isA("::Zul::Object"));
    }
    // A name that does not resolve fails the call (DNSException, or a
    // connect timeout where the resolver itself hangs), it does not hang.
    EXPECT_THROW(client->stringToProxy("o @ tcp://no-such-host.invalid:1?timeout=5000")->zul_ping(),
                 Zul::LocalException);
}

// A program's own options stay where they were, in order, whatever their
// form; only the platform's own ("--Zul.*", "--Durolith.*") are taken.
TEST(InitializeTest, TakesOnlyThePlatformsOptionsAndLeavesTheRestInOrder) {
    std::vector<std::string> text = {"app",
                                     "--endpoints",
                                     "tcp://x:1",
                                     "--Zul.Trace.Network=2",
                                     "--count=5",
                                     "--verbose",
                                     "--Durolith.Home=/tmp/h",
                                     "plain",
                                     "--Zulu=1",
                                     "--Zul.Warn.Interval",
                                     "--"};
    std::vector<char*> argv;
    for (std::string& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(text.size());
    Zul::CommunicatorPtr c = Zul::initialize(argc, argv.data());
    CommunicatorGuard guard(c);
    std::vector<std::string> left(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(left, (std::vector<std::string>{"app", "--endpoints", "tcp://x:1", "--count=5", "--verbose", "plain",
                                              "--Zulu=1", "--"}));
    EXPECT_EQ(argv[argc], nullptr);
    const Zul::PropertiesPtr properties = c->getProperties();
    EXPECT_EQ(properties->getProperty("Zul.Trace.Network"), "2");
    EXPECT_EQ(properties->getProperty("Durolith.Home"), "/tmp/h");
    EXPECT_EQ(properties->getProperty("Zul.Warn.Interval"), "1");
    EXPECT_EQ(properties->getProperty("endpoints"), "");
    EXPECT_EQ(properties->getProperty("count"), "");
    EXPECT_EQ(properties->getProperty("Zulu"), "");

    // The same for a sequence of strings, and for properties given in code.
    Zul::StringSeq args = {"--Zul.ProgramName=p", "--name=x", "-v"};
    Zul::InitOptions init;
    init.properties = Zul::createProperties();
    Zul::CommunicatorPtr d = Zul::initialize(args, init);
    CommunicatorGuard guardD(d);
    EXPECT_EQ(args, (Zul::StringSeq{"--name=x", "-v"}));
    EXPECT_EQ(init.properties->getProperty("Zul.ProgramName"), "p");
    EXPECT_EQ(init.properties->getProperty("name"), "");
}

TEST(ShutdownTest, ShutdownDeactivatesEveryAdapterAndReleasesTheWaiter) {
    auto c = makeCommunicator();
    CommunicatorGuard guard(c);
    auto a = c->createObjectAdapterWithEndpoints("One", "tcp://127.0.0.1:0");
    auto b = c->createObjectAdapter("Two");  // no endpoints: collocated calls only
    a->activate();
    b->activate();
    // The thread may enter the wait before or after shutdown() runs; it must return in both cases,
    // or the join below would hang.
    std::thread waiter([&] { c->waitForShutdown(); });
    c->shutdown();
    waiter.join();
    EXPECT_TRUE(c->isShutdown());
    EXPECT_TRUE(a->isDeactivated());
    EXPECT_TRUE(b->isDeactivated());
}

// Asynchronous twoways with a timeout, answered at once from several
// threads: each reply cancels its request's timer, which only the timer's
// own reactor thread touches once armed (ThreadSanitizer checks it).
TEST_F(RuntimeTest, AsynchronousTwowaysWithATimeoutCompleteOnceEach) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    const Zul::ObjectPrx bounded = proxy_->zul_timeout(20000);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                bounded->zul_pingAsync([&](std::exception_ptr failure) {
                    if (failure) ++failed;
                    ++completed;
                });
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_TRUE(waitUntil([&] { return completed.load() == kThreads * kCalls; }));
    EXPECT_EQ(failed.load(), 0);
}

// A proxy asks for its communicator while the last handle of that
// communicator goes on another thread: it gets the communicator, whose
// handle then keeps it, or none, never one that is being deleted (ASan
// catches the double deletion of the latter).
TEST(CommunicatorLifetime, AProxyNeverHandsOutACommunicatorThatIsBeingDeleted) {
    constexpr int kRounds = 40;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        auto c = makeCommunicator({{"Zul.ThreadPool.Dispatch.Size", "1"}, {"Zul.ThreadPool.IO.Size", "1"}});
        const Zul::ObjectPrx proxy = c->stringToProxy("o @ tcp://127.0.0.1:1");
        std::atomic<bool> started{false};
        std::thread asker([&] {
            started = true;
            // Bounded: the communicator is gone once no handle comes back.
            for (int i = 0; i < 1000000; ++i) {
                if (!proxy->zul_getCommunicator()) return;
            }
        });
        while (!started) std::this_thread::yield();
        c = nullptr;
        asker.join();
    }
}

}  // namespace

namespace {
// Forwards every oneway it gets, unchanged, to each of `next` with the
// never-waiting send, as the event service's publisher object does to its
// subscribers; answers twoways.
class ForwardingServant : public Zul::Blobject {
public:
    explicit ForwardingServant(Zul::ObjectPrx next) : next_{std::move(next)} {}
    explicit ForwardingServant(std::vector<Zul::ObjectPrx> next) : next_(std::move(next)) {}
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq& out, const Zul::Current& current) override {
        if (current.requestId != 0) {
            out = in;
            return true;
        }
        for (const auto& next : next_) {
            if (!next->zul_trySend(current.operation, current.mode, in, current.ctx, nullptr)) ++refused_;
        }
        return true;
    }
    std::atomic<int> refused_{0};

private:
    const std::vector<Zul::ObjectPrx> next_;
};
}  // namespace

TEST(DispatchOnIoThread, ForwardedOnewaysKeepTheirOrderAndTwowaysAreAnswered) {
    // The forwarder's adapter dispatches on the I/O threads, so what it
    // forwards while handling one read leaves corked, in one write.
    auto server = makeCommunicator({{"Fwd.Dispatch", "io"}});
    auto client = makeCommunicator();
    CommunicatorGuard serverGuard(server);
    CommunicatorGuard clientGuard(client);
    RecordingServantPtr sink = new RecordingServant;
    auto sinkAdapter = serve(server, "Sink", sink, "sink");
    ZulUtil::Handle<ForwardingServant> forwarder =
        new ForwardingServant(server->stringToProxy("sink @ " + sinkAdapter->getEndpoints())->zul_oneway());
    auto fwdAdapter = serve(server, "Fwd", forwarder, "fwd");

    Zul::ObjectPrx fwd = client->stringToProxy("fwd @ " + fwdAdapter->getEndpoints());
    Zul::ObjectPrx oneway = fwd->zul_oneway();
    constexpr int kCount = 20000;
    for (int k = 0; k < kCount; ++k) {
        Zul::ByteSeq out;
        ASSERT_TRUE(oneway->zul_invoke("seq", Zul::OperationMode::Normal, bytesOf(std::to_string(k)), out));
        if (k % 5000 == 0) {
            // A twoway between the oneways is answered from the I/O thread.
            ASSERT_TRUE(fwd->zul_invoke("echo", Zul::OperationMode::Normal, bytesOf("x"), out));
            EXPECT_EQ(out, bytesOf("x"));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return sink->count() == static_cast<std::size_t>(kCount); }));
    const auto seen = sink->seen();
    for (int k = 0; k < kCount; ++k)
        ASSERT_EQ(seen[static_cast<std::size_t>(k)].params, bytesOf(std::to_string(k))) << k;
    EXPECT_EQ(forwarder->refused_, 0);
}

TEST(DispatchOnIoThread, AFanOutToConnectionsOfOtherReactorsKeepsEachTargetsOrder) {
    // One read's forwards to eight targets, whose connections the server
    // spread over four reactors: the reading thread corks them all and
    // writes each once at the read's end, also those another reactor
    // reads. Every target gets every request, in order, also while the
    // reactors of the targets write what the socket did not take.
    auto server = makeCommunicator({{"Fwd.Dispatch", "io"}, {"Zul.ThreadPool.IO.Size", "4"}});
    auto sinks = makeCommunicator();
    auto client = makeCommunicator();
    CommunicatorGuard serverGuard(server);
    CommunicatorGuard sinksGuard(sinks);
    CommunicatorGuard clientGuard(client);
    constexpr int kTargets = 8;
    std::vector<RecordingServantPtr> recorders;
    std::vector<Zul::ObjectPrx> targets;
    for (int t = 0; t < kTargets; ++t) {
        // An adapter each: a connection of its own from the server.
        auto adapter = sinks->createObjectAdapterWithEndpoints("Sink" + std::to_string(t), "tcp://127.0.0.1:0");
        recorders.push_back(new RecordingServant);
        adapter->add(recorders.back(), Zul::stringToIdentity("sink"));
        adapter->activate();
        targets.push_back(server->stringToProxy("sink @ " + adapter->getEndpoints())->zul_oneway());
    }
    auto fwdAdapter = server->createObjectAdapterWithEndpoints("Fwd", "tcp://127.0.0.1:0");
    ZulUtil::Handle<ForwardingServant> forwarder = new ForwardingServant(targets);
    fwdAdapter->add(forwarder, Zul::stringToIdentity("fwd"));
    fwdAdapter->activate();

    Zul::ObjectPrx oneway = client->stringToProxy("fwd @ " + fwdAdapter->getEndpoints())->zul_oneway();
    // Events of 600 bytes: a few to a read, so that each target's write
    // carries several.
    constexpr int kCount = 5000;
    const std::string padding(600, '.');
    for (int k = 0; k < kCount; ++k) {
        Zul::ByteSeq out;
        ASSERT_TRUE(oneway->zul_invoke("seq", Zul::OperationMode::Normal, bytesOf(std::to_string(k) + padding), out));
    }
    for (int t = 0; t < kTargets; ++t) {
        ASSERT_TRUE(waitUntil([&] { return recorders[static_cast<std::size_t>(t)]->count() == std::size_t{kCount}; }))
            << "target " << t << " got " << recorders[static_cast<std::size_t>(t)]->count();
        const auto seen = recorders[static_cast<std::size_t>(t)]->seen();
        for (int k = 0; k < kCount; ++k) {
            ASSERT_EQ(seen[static_cast<std::size_t>(k)].params, bytesOf(std::to_string(k) + padding))
                << "target " << t << ", " << k;
        }
    }
    EXPECT_EQ(forwarder->refused_, 0);
}

namespace {
// For each oneway it gets: notes what ReadScope says during the dispatch,
// leaves work for the read's end, and posts work to the next reactor.
class ReadScopeServant : public Zul::Blobject {
public:
    ReadScopeServant(Zul::ObjectPrx target, int reactors) : target_(std::move(target)), reactors_(reactors) {}
    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq&, const Zul::Current&) override {
        const int here = Zul::ReadScope::reactor();
        const bool active = Zul::ReadScope::active();
        // Sent here, so the target's connection exists for zul_reactor.
        target_->zul_trySend("ping", Zul::OperationMode::Normal, {}, {}, nullptr);
        const int targetReactor = target_->zul_reactor();
        Zul::ReadScope::atEnd([this, here] {
            // Runs after this dispatch, on its thread, before the next read.
            record("end " + std::to_string(Zul::ReadScope::reactor() == here && Zul::ReadScope::active()));
        });
        record("dispatch " + std::to_string(active && here >= 0 && here < reactors_) + " " +
               std::to_string(targetReactor >= 0 && targetReactor < reactors_));
        const int next = (here + 1) % reactors_;
        Zul::ReadScope::post(next, [this, next] {
            record("posted " + std::to_string(Zul::ReadScope::reactor() == next && Zul::ReadScope::active()));
        });
        return true;
    }
    std::vector<std::string> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }

private:
    void record(std::string note) {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(note));
    }
    const Zul::ObjectPrx target_;
    const int reactors_;
    std::mutex mutex_;
    std::vector<std::string> notes_;
};
}  // namespace

TEST(DispatchOnIoThread, ReadScopeRunsWorkAtTheReadsEndAndOnTheNamedReactor) {
    auto server = makeCommunicator({{"Scope.Dispatch", "io"}, {"Zul.ThreadPool.IO.Size", "3"}});
    auto client = makeCommunicator();
    CommunicatorGuard serverGuard(server);
    CommunicatorGuard clientGuard(client);
    RecordingServantPtr sink = new RecordingServant;
    auto sinkAdapter = serve(client, "Sink", sink, "sink");
    Zul::ObjectPrx target = server->stringToProxy("sink @ " + sinkAdapter->getEndpoints())->zul_oneway();
    ZulUtil::Handle<ReadScopeServant> servant = new ReadScopeServant(target, 3);
    auto adapter = serve(server, "Scope", servant, "scope");

    // Outside an I/O thread there is no read and no reactor.
    EXPECT_FALSE(Zul::ReadScope::active());
    EXPECT_EQ(Zul::ReadScope::reactor(), -1);
    EXPECT_EQ(target->zul_reactor(), -1);

    Zul::ByteSeq out;
    ASSERT_TRUE(client->stringToProxy("scope @ " + adapter->getEndpoints())
                    ->zul_oneway()
                    ->zul_invoke("go", Zul::OperationMode::Normal, {}, out));
    ASSERT_TRUE(waitUntil([&] { return servant->notes().size() == 3 && sink->count() == 1; }));
    std::vector<std::string> notes = servant->notes();
    EXPECT_EQ(notes[0], "dispatch 1 1");
    // The posted task may run before or after the read's end.
    std::sort(notes.begin() + 1, notes.end());
    EXPECT_EQ(notes[1], "end 1");
    EXPECT_EQ(notes[2], "posted 1");
}

namespace {
// Sends one oneway to `target` inside the read, asks for it to be written
// at once, and notes whether the target got it while the read still ran.
class WriteHeldServant : public Zul::Blobject {
public:
    WriteHeldServant(Zul::ObjectPrx target, RecordingServantPtr sink)
        : target_(std::move(target)), sink_(std::move(sink)), before_(sink_->count()) {}
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq&, const Zul::Current&) override {
        const bool write = !in.empty();
        target_->zul_trySend("event", Zul::OperationMode::Normal, {}, {}, nullptr);
        if (write) Zul::ReadScope::writeHeld();
        // Without the early write the request waits for the end of this
        // read: the sink sees it only after the bound.
        const bool seen = waitUntil([&] { return sink_->count() > before_; },
                                    write ? std::chrono::seconds(20) : std::chrono::milliseconds(300));
        std::lock_guard lock(mutex_);
        notes_.push_back(std::string(write ? "written " : "held ") + (seen ? "seen" : "unseen") + " " +
                         std::to_string(Zul::ReadScope::active()));
        return true;
    }
    std::vector<std::string> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }

private:
    const Zul::ObjectPrx target_;
    const RecordingServantPtr sink_;
    const std::size_t before_;
    std::mutex mutex_;
    std::vector<std::string> notes_;
};
}  // namespace

TEST(DispatchOnIoThread, WriteHeldSendsWhatTheReadHoldsBackBeforeTheReadEnds) {
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "writeHeld" : "held to the read's end");
        // No heartbeat, whose write would let the held request go too.
        auto server = makeCommunicator({{"Scope.Dispatch", "io"}, {"Zul.Connection.HeartbeatInterval", "0"}});
        auto client = makeCommunicator();
        CommunicatorGuard serverGuard(server);
        CommunicatorGuard clientGuard(client);
        RecordingServantPtr sink = new RecordingServant;
        auto sinkAdapter = serve(client, "Sink", sink, "sink");
        Zul::ObjectPrx target = server->stringToProxy("sink @ " + sinkAdapter->getEndpoints())->zul_oneway();
        target->zul_twoway()->zul_ping();  // the connection is up before the read
        ZulUtil::Handle<WriteHeldServant> servant = new WriteHeldServant(target, sink);
        auto adapter = serve(server, "Scope", servant, "scope");

        Zul::ByteSeq out;
        ASSERT_TRUE(client->stringToProxy("scope @ " + adapter->getEndpoints())
                        ->zul_oneway()
                        ->zul_invoke("go", Zul::OperationMode::Normal, write ? Zul::ByteSeq{1} : Zul::ByteSeq{}, out));
        ASSERT_TRUE(waitUntil([&] { return servant->notes().size() == 1; }));
        EXPECT_EQ(servant->notes()[0], write ? "written seen 1" : "held unseen 1");
    }
}

namespace {
// Answers each call with the number of the reactor that dispatched it.
class ReactorServant : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq& out, const Zul::Current&) override {
        out = Zul::ByteSeq{static_cast<Zul::Byte>(Zul::ReadScope::reactor())};
        return true;
    }
};
}  // namespace

TEST(DispatchOnIoThread, EachEndpointSpreadsItsOwnConnectionsOverTheReactorsWhateverTheOthersTake) {
    // Connections to endpoints A and B in these orders, each from a client
    // of its own: every endpoint's four land on the four reactors.
    constexpr int kReactors = 4;
    for (const std::string order : {"ABABABAB", "AABBAABB", "ABBAABBA", "AAAABBBB"}) {
        SCOPED_TRACE(order);
        auto server = makeCommunicator(
            {{"A.Dispatch", "io"}, {"B.Dispatch", "io"}, {"Zul.ThreadPool.IO.Size", std::to_string(kReactors)}});
        CommunicatorGuard serverGuard(server);
        ZulUtil::Handle<ReactorServant> servant = new ReactorServant;
        const std::map<char, Zul::ObjectAdapterPtr> adapters{{'A', serve(server, "A", servant, "where")},
                                                             {'B', serve(server, "B", servant, "where")}};
        std::vector<std::unique_ptr<CommunicatorGuard>> clients;
        std::map<char, std::set<int>> reactors;
        for (const char endpoint : order) {
            clients.push_back(std::make_unique<CommunicatorGuard>(makeCommunicator()));
            Zul::ByteSeq out;
            ASSERT_TRUE(clients.back()
                            ->get()
                            ->stringToProxy("where @ " + adapters.at(endpoint)->getEndpoints())
                            ->zul_invoke("where", Zul::OperationMode::Normal, {}, out));
            ASSERT_EQ(out.size(), 1u);
            reactors[endpoint].insert(out[0]);
        }
        EXPECT_EQ(reactors['A'], (std::set<int>{0, 1, 2, 3}));
        EXPECT_EQ(reactors['B'], (std::set<int>{0, 1, 2, 3}));
    }
}

namespace {
// Counts the requests of each read; holds the first read until opened, so
// that what the client sends meanwhile waits in the socket, and asks for a
// next read of at most `limit` bytes from every read (0: never).
class ReadSizeServant : public Zul::Blobject {
public:
    explicit ReadSizeServant(std::size_t limit) : limit_(limit) {}
    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq&, const Zul::Current&) override {
        if (inRead_++ == 0) {
            Zul::ReadScope::atEnd([this] {
                std::unique_lock lock(mutex_);
                reads_.push_back(inRead_.exchange(0));
                cond_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
            });
            if (limit_ > 0) Zul::ReadScope::limitNextRead(limit_);
        }
        return true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    std::vector<std::size_t> reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::size_t total() {
        std::lock_guard lock(mutex_);
        std::size_t n = inRead_.load();
        for (const std::size_t r : reads_) n += r;
        return n;
    }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> inRead_{0};  // changed by the reading thread only
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
    std::vector<std::size_t> reads_;
};
}  // namespace

TEST(DispatchOnIoThread, AReadsDispatchLimitsTheSizeOfTheConnectionsNextRead) {
    // 2,000 requests of some 150 bytes wait in the socket behind the held
    // first read: read whole, they come in reads of hundreds; limited to
    // 4 KiB, every read after the first brings a few dozen at most.
    constexpr std::size_t kCount = 2000;
    for (const std::size_t limit : {std::size_t{0}, std::size_t{4096}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        auto server = makeCommunicator({{"Sized.Dispatch", "io"}});
        auto client = makeCommunicator();
        CommunicatorGuard serverGuard(server);
        CommunicatorGuard clientGuard(client);
        ZulUtil::Handle<ReadSizeServant> servant = new ReadSizeServant(limit);
        auto adapter = serve(server, "Sized", servant, "sized");
        Zul::ObjectPrx prx = client->stringToProxy("sized @ " + adapter->getEndpoints())->zul_oneway();
        Zul::ByteSeq out;
        ASSERT_TRUE(prx->zul_invoke("first", Zul::OperationMode::Normal, {}, out));
        ASSERT_TRUE(waitUntil([&] { return servant->reads().size() == 1; }));
        for (std::size_t k = 0; k < kCount; ++k) {
            ASSERT_TRUE(prx->zul_invoke("next", Zul::OperationMode::Normal, Zul::ByteSeq(100, 1), out));
        }
        ASSERT_TRUE(
            waitUntil([&] { return Zul::runtimeStats(client).messagesOut >= static_cast<std::int64_t>(kCount) + 1; }));
        servant->open();
        ASSERT_TRUE(waitUntil([&] { return servant->total() == kCount + 1; })) << servant->total();
        std::vector<std::size_t> reads = servant->reads();
        reads.erase(reads.begin());
        const std::size_t largest = *std::max_element(reads.begin(), reads.end());
        if (limit == 0) {
            EXPECT_GT(largest, 200u);
        } else {
            EXPECT_LE(largest, limit / 100);
        }
    }
}

TEST(DispatchOnIoThread, AnUnknownDispatchValueIsRefused) {
    // Creating the communicator succeeds with the bad value; it is rejected only when an adapter
    // of that name is created.
    auto c = makeCommunicator({{"Bad.Dispatch", "threads"}});
    CommunicatorGuard guard(c);
    EXPECT_THROW(c->createObjectAdapterWithEndpoints("Bad", "tcp://127.0.0.1:0"), Zul::InitializationException);
}

namespace {
// Collects the numbers that each read of oneways brings and, at the read's
// end, posts them to each of the `fanOut` other reactors in one task; the
// tasks wait there until the test opens the gate, so those reactors stay
// busy. Counts reads: one is pending until every one of its tasks has run.
class HandOverServant : public Zul::Blobject {
public:
    explicit HandOverServant(int fanOut) : fanOut_(fanOut), delivered_(static_cast<std::size_t>(fanOut)) {}
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq&, const Zul::Current&) override {
        std::uint32_t n = 0;
        std::memcpy(&n, in.data(), sizeof n);
        if (read_.empty()) Zul::ReadScope::atEnd([this] { handOver(); });
        read_.push_back(n);
        return true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    std::uint32_t pendingMax() const { return pendingMax_.load(); }
    std::uint32_t pending() const { return posted_.load() - ran_.load(); }
    // What the task to the `k`th other reactor got, in the order of its tasks.
    std::vector<std::uint32_t> delivered(int k = 0) {
        std::lock_guard lock(mutex_);
        return delivered_[static_cast<std::size_t>(k)];
    }

private:
    void handOver() {
        const std::uint32_t pending = posted_.fetch_add(1) + 1 - ran_.load();
        std::uint32_t seen = pendingMax_.load();
        while (pending > seen && !pendingMax_.compare_exchange_weak(seen, pending)) {
        }
        auto numbers = std::make_shared<const std::vector<std::uint32_t>>(std::move(read_));
        auto left = std::make_shared<std::atomic<int>>(fanOut_);
        for (int k = 0; k < fanOut_; ++k) {
            Zul::ReadScope::post((Zul::ReadScope::reactor() + 1 + k) % (fanOut_ + 1), [this, numbers, left, k] {
                std::unique_lock lock(mutex_);
                cond_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
                auto& to = delivered_[static_cast<std::size_t>(k)];
                to.insert(to.end(), numbers->begin(), numbers->end());
                if (left->fetch_sub(1) == 1) ran_.fetch_add(1);
            });
        }
        read_.clear();
    }
    const int fanOut_;
    std::vector<std::uint32_t> read_;  // the reading thread's only
    std::atomic<std::uint32_t> posted_{0};
    std::atomic<std::uint32_t> ran_{0};
    std::atomic<std::uint32_t> pendingMax_{0};
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
    std::vector<std::vector<std::uint32_t>> delivered_;
};
}  // namespace

// A server whose adapter "Flood" dispatches on its I/O threads (two, or one
// more than the reactors each read fans out to), with a HandOverServant
// behind one endpoint and at most kPending of its reads' hand-overs
// pending, and a client that floods it with numbered requests.
class HandOverFlood : public ::testing::Test {
protected:
    static constexpr std::uint32_t kPending = 2;
    static constexpr std::uint32_t kCount = 3000;

    // Starts both; returns the client's proxy to the servant.
    Zul::ObjectPrx start(const std::string& endpoint, Zul::PropertyDict serverProps,
                         const Zul::PropertyDict& clientProps = {}, int fanOut = 1) {
        serverProps.emplace("Flood.Dispatch", "io");
        serverProps.emplace("Zul.ThreadPool.IO.Size", std::to_string(fanOut + 1));
        serverProps.emplace("Zul.Connection.HandOverPending", std::to_string(kPending));
        server_ = std::make_unique<CommunicatorGuard>(makeCommunicator(serverProps));
        client_ = std::make_unique<CommunicatorGuard>(makeCommunicator(clientProps));
        servant_ = new HandOverServant(fanOut);
        auto adapter = serve(server_->get(), "Flood", servant_, "flood", endpoint);
        return client_->get()->stringToProxy("flood @ " + adapter->getEndpoints());
    }
    // Sends the next number, at the head of 100 bytes, through `flood`.
    bool sendNext(const Zul::ObjectPrx& flood) {
        Zul::ByteSeq event(100, 0);
        std::memcpy(event.data(), &next_, sizeof next_);
        ++next_;
        Zul::ByteSeq out;
        return flood->zul_invoke("event", Zul::OperationMode::Normal, event, out);
    }
    // The gate opens when the test ends, failed or not, so that the blocked
    // reactor lets the communicators go.
    void TearDown() override {
        if (servant_) servant_->open();
    }

    std::unique_ptr<CommunicatorGuard> server_;
    std::unique_ptr<CommunicatorGuard> client_;
    ZulUtil::Handle<HandOverServant> servant_;
    std::uint32_t next_ = 0;
};

TEST_F(HandOverFlood, ReadingWaitsWhileItsHandOversToABusyReactorArePending) {
    // Some 300 KiB: many reads, while the other reactor takes none of them.
    Zul::ObjectPrx flood = start("tcp://127.0.0.1:0", {})->zul_oneway();
    for (std::uint32_t n = 0; n < kCount; ++n) ASSERT_TRUE(sendNext(flood));
    ASSERT_TRUE(waitUntil([&] { return servant_->pending() == kPending; }));
    EXPECT_LE(servant_->pendingMax(), kPending);
    EXPECT_TRUE(servant_->delivered().empty());

    servant_->open();
    ASSERT_TRUE(waitUntil([&] { return servant_->delivered().size() == kCount; })) << servant_->delivered().size();
    EXPECT_LE(servant_->pendingMax(), kPending);
    const std::vector<std::uint32_t> delivered = servant_->delivered();
    for (std::uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(delivered[n], n);
}

TEST_F(HandOverFlood, AReadFannedOutOverSeveralReactorsCountsOnceTowardsTheBound) {
    // Each read's numbers go to three other reactors: reading stops with
    // kPending reads (three times as many tasks) waiting, not sooner.
    constexpr int kFanOut = 3;
    Zul::ObjectPrx flood = start("tcp://127.0.0.1:0", {}, {}, kFanOut)->zul_oneway();
    for (std::uint32_t n = 0; n < kCount; ++n) ASSERT_TRUE(sendNext(flood));
    ASSERT_TRUE(waitUntil([&] { return servant_->pending() == kPending; }));
    EXPECT_LE(servant_->pendingMax(), kPending);

    servant_->open();
    for (int k = 0; k < kFanOut; ++k) {
        ASSERT_TRUE(waitUntil([&] { return servant_->delivered(k).size() == kCount; }))
            << "reactor " << k << ": " << servant_->delivered(k).size();
        const std::vector<std::uint32_t> delivered = servant_->delivered(k);
        for (std::uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(delivered[n], n) << "reactor " << k;
    }
    EXPECT_LE(servant_->pendingMax(), kPending);
}

TEST_F(HandOverFlood, DatagramReadingWaitsWhileItsHandOversToABusyReactorArePending) {
    // Datagrams one by one on both sides, so that the system's drop count
    // counts datagrams; a small receive buffer, which the flood overruns
    // while the receiver waits.
    Zul::ObjectPrx flood =
        start("udp://127.0.0.1:0", {{"Zul.UDP.ReceiveBufferSize", "64"}, {"Zul.UDP.Segmentation", "0"}},
              {{"Zul.UDP.Segmentation", "0"}})
            ->zul_datagram();
    const Zul::CommunicatorPtr& client = client_->get();
    const Zul::CommunicatorPtr& server = server_->get();
    for (std::uint32_t n = 0; n < kCount; ++n) ASSERT_TRUE(sendNext(flood));
    ASSERT_TRUE(waitUntil([&] {
        const Zul::RuntimeStats stats = Zul::runtimeStats(client);
        return stats.messagesOut + stats.datagramsDropped == kCount;
    }));
    ASSERT_TRUE(waitUntil([&] { return servant_->pending() == kPending; }));
    EXPECT_LE(servant_->pendingMax(), kPending);
    EXPECT_TRUE(servant_->delivered().empty());

    // Every datagram sent is delivered or counted as dropped by the system,
    // which reports its drops with a later datagram: more follow until the
    // two add up (bounded; one of them may be dropped too while the buffer
    // is still full).
    servant_->open();
    const auto accounted = [&] {
        return static_cast<std::int64_t>(servant_->delivered().size()) + Zul::runtimeStats(server).datagramsLost ==
               Zul::runtimeStats(client).messagesOut;
    };
    for (int k = 0; k < 400 && !waitUntil(accounted, std::chrono::milliseconds(25)); ++k) ASSERT_TRUE(sendNext(flood));
    const std::vector<std::uint32_t> delivered = servant_->delivered();
    const std::int64_t lost = Zul::runtimeStats(server).datagramsLost;
    EXPECT_TRUE(accounted()) << delivered.size() << " delivered, " << lost << " dropped, "
                             << Zul::runtimeStats(client).messagesOut << " sent";
    EXPECT_GT(lost, 0);
    EXPECT_LE(servant_->pendingMax(), kPending);
    ASSERT_FALSE(delivered.empty());
    for (std::size_t k = 1; k < delivered.size(); ++k) ASSERT_LT(delivered[k - 1], delivered[k]) << k;
}

namespace {

// Takes over the reply of every twoway "hold" and keeps it for the test to
// send; answers "echo" at once. Records whether each request could be
// deferred.
class DeferringServant : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq& out, const Zul::Current& current) override {
        if (current.operation == "echo") {
            out = in;
            return true;
        }
        Zul::DeferredReply reply = Zul::DeferredReply::defer(current);
        std::lock_guard lock(mutex_);
        deferred_.push_back(reply.pending());
        if (reply.pending()) held_.push_back(reply);
        return true;
    }
    // The replies held now.
    std::vector<Zul::DeferredReply> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(held_, {});
    }
    std::size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::vector<bool> deferred() {
        std::lock_guard lock(mutex_);
        return deferred_;
    }

private:
    std::mutex mutex_;
    std::vector<Zul::DeferredReply> held_;
    std::vector<bool> deferred_;
};

}  // namespace

TEST_F(RuntimeTest, ADeferredReplyIsSentLaterFromAnotherThreadWhileTheConnectionDispatchesOn) {
    ZulUtil::Handle<DeferringServant> servant = new DeferringServant;
    adapter_->add(servant, Zul::stringToIdentity("deferring"));
    Zul::ObjectPrx prx = proxy_->zul_identity(Zul::stringToIdentity("deferring"))->zul_timeout(20000);

    // Two twoways whose replies are held: each caller waits, and the echo
    // on the same connection is answered meanwhile.
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    std::string failure;
    callers.emplace_back([&] {
        Zul::ByteSeq out;
        if (prx->zul_invoke("hold", Zul::OperationMode::Normal, {}, out)) ++succeeded;
    });
    ASSERT_TRUE(waitUntil([&] { return servant->heldCount() == 1; }));
    callers.emplace_back([&] {
        Zul::ByteSeq out;
        try {
            prx->zul_invoke("hold", Zul::OperationMode::Normal, {}, out);
        } catch (const Zul::UnknownLocalException& ex) {
            failure = ex.unknown;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return servant->heldCount() == 2; }));
    Zul::ByteSeq echoed;
    EXPECT_TRUE(prx->zul_invoke("echo", Zul::OperationMode::Normal, {1, 2, 3}, echoed));
    EXPECT_EQ(echoed, (Zul::ByteSeq{1, 2, 3}));
    EXPECT_EQ(succeeded.load(), 0);

    std::vector<Zul::DeferredReply> held = servant->take();
    std::thread answerer([&] {
        held[0].succeed();
        held[1].fail("the disk is full");
        held[0].succeed();  // sent already: nothing more goes out
    });
    answerer.join();
    for (auto& t : callers) t.join();
    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_EQ(failure, "the disk is full");

    // A oneway has no reply to defer, and neither has a collocated call.
    prx->zul_oneway()->zul_invoke("hold", Zul::OperationMode::Normal, {}, echoed);
    ASSERT_TRUE(waitUntil([&] { return servant->deferred().size() == 3; }));
    Zul::ByteSeq out;
    EXPECT_TRUE(server_->stringToProxy("deferring @ " + adapter_->getEndpoints())
                    ->zul_invoke("hold", Zul::OperationMode::Normal, {}, out));
    EXPECT_EQ(servant->deferred(), (std::vector<bool>{true, true, false, false}));
}
