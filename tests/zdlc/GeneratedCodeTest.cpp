// The code zdlc generates for every construct, from AllTypes.zdl:
// marshalling round trips of records, nested sequences and dictionaries and
// proxies; user exceptions across the wire; out parameters, oneway calls
// and type queries, collocated and through a real loopback connection.
#include <AllTypes.h>
#include <Zul/Zul.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using ZdlTest::Everything;

// The servant behind both the collocated and the remote runs. Calls may arrive on the runtime's
// own threads while a test reads the counters, which is why those are atomic.
class PeerI : public ZdlTest::Derived {
public:
    // Gives the argument back twice, as result and as out parameter, so both ways out of a call
    // are compared. The value put in `calls` is that of this very increment, so the first call
    // reports 1.
    Everything echo(const Everything& e, Everything& copy, std::int32_t& calls, const Zul::Current&) override {
        copy = e;
        calls = ++calls_;
        return e;
    }
    // The sign of the code picks the exception: -3 throws BadPoint with the point {-3, 3}, while
    // 2, and also 0, throws Failure.
    void fail(std::int32_t code, const Zul::Current&) override {
        if (code < 0) throw ZdlTest::BadPoint(code, "negative", ZdlTest::Point{code, -code});
        throw ZdlTest::Failure(code, "positive");
    }
    void notify(const std::string& what, const Zul::Current&) override {
        last_ = what;
        ++notified;
    }
    std::string name(const Zul::Current&) const override { return "peer"; }
    // Reports how many echo calls were made; calling it does not change the number.
    std::int32_t count(const Zul::Current&) const override { return calls_; }

    std::atomic<int> notified{0};
    std::string last_;

private:
    std::atomic<int> calls_{0};
};

// Fills the fields with values that expose encoding slips: a byte above 0x7f, negative numbers, an
// int whose four bytes all differ, and a long of -2^40 that does not fit in 32 bits.
Everything sample(const Zul::CommunicatorPtr& communicator) {
    Everything e;
    e.b = true;
    e.y = 0xfe;
    e.s = -2;
    e.i = 0x12345678;
    e.l = -(std::int64_t{1} << 40);
    // Both 1.5 and -0.25 are exact in binary, so comparing them with == after a round trip is
    // sound.
    e.f = 1.5f;
    e.d = -0.25;
    // The length has to be given: built from the literal alone, the string would end at the NUL
    // and hold only "h".
    e.str = std::string("h\0i", 3);
    e.mode = Zul::OperationMode::Idempotent;
    // The proxies are only built from text. Nothing needs to listen at these addresses, and
    // uncheckedCast makes no call.
    e.any = communicator->stringToProxy("any @ tcp://127.0.0.1:4");
    e.peer = ZdlTest::PeerPrx::uncheckedCast(communicator->stringToProxy("peer @ tcp://[::1]:5"));
    e.point = {3, -4};
    // The containers mix empty and filled elements, since an empty inner sequence must still be
    // written as a length of 0.
    e.grid = {{}, {{1, 2}}, {{3, 4}, {5, 6}}};
    e.nested = {{-1, {}}, {7, {{"", {}}, {"a", {{8, 9}}}}}};
    e.bytes = {0, 0x7f, 0xff};
    e.strings = {"", "x"};
    e.context = {{"k", "v"}, {"", ""}};
    // Puts a null proxy beside a real one. It reads e.peer, so it must come after that field is
    // set.
    e.peers = {nullptr, e.peer};
    e.flags = {true, false, true};
    return e;
}

TEST(GeneratedCodeTest, EveryTypeRoundTripsEmptyAndFull) {
    Zul::CommunicatorPtr communicator = Zul::initialize();
    for (const Everything& e : {Everything{}, sample(communicator)}) {
        Zul::MarshalStream os(communicator->instance());
        Zul::Generated::write(os, e);
        Zul::MarshalStream is(communicator->instance());
        is.bytes() = os.bytes();
        Everything back;
        // Old content shows whether read replaces a sequence or appends to it; with appending,
        // "stale" would survive and the comparison below would fail.
        back.strings = {"stale"};
        Zul::Generated::read(is, back);
        // Nothing may be left over, so read takes exactly the bytes that write produced.
        EXPECT_EQ(is.remaining(), 0u);
        EXPECT_EQ(back, e);
        // Every cut of the bytes is a marshalling failure, never more.
        for (std::size_t n = 0; n < os.size(); n += 7) {
            // Takes the first n bytes only. As n stays below the full size, something is always
            // missing, and the step of 7 makes the cuts fall at varying places without trying each
            // length.
            Zul::MarshalStream cut(communicator->instance());
            cut.bytes().assign(os.bytes().begin(), os.bytes().begin() + static_cast<std::ptrdiff_t>(n));
            Everything partial;
            EXPECT_THROW(Zul::Generated::read(cut, partial), Zul::MarshalException) << n;
        }
    }
    communicator->destroy();
}

TEST(GeneratedCodeTest, RecordsAreTheirFieldsInOrder) {
    Zul::MarshalStream os;
    Zul::Generated::write(os, ZdlTest::Inner::Pair{{1, 2}, {3, 258}});
    // A Pair is two Points of two ints each, so 16 bytes with no header or padding. Ints are
    // written lowest byte first: 258 is 0x0102 and becomes 2, 1, 0, 0.
    EXPECT_EQ(os.bytes(), (Zul::ByteSeq{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2, 1, 0, 0}));
    // A sequence announcing more points than the bytes can hold is refused
    // before anything is allocated: a Point takes at least 8 bytes.
    Zul::MarshalStream is;
    // The first four bytes announce 3 points, which need at least 24 bytes, but only 13 follow.
    is.bytes() = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ZdlTest::PointSeq points;
    EXPECT_THROW(Zul::Generated::read(is, points), Zul::UnmarshalOutOfBoundsException);
}

// Runs each test twice: true calls the servant through its own communicator, false through a
// second one over loopback. Each test gets fresh communicators and a fresh servant, so the
// counters start at 0.
class GeneratedCallTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // the proxy's text carries the port chosen.
        adapter_ = server_->createObjectAdapterWithEndpoints("Peer", "tcp://127.0.0.1:0");
        Zul::ObjectPrx proxy = adapter_->add(servant_, {"peer", ""});
        adapter_->activate();
        // Collocated: the server's own communicator; remote: another one.
        if (GetParam()) {
            peer_ = ZdlTest::DerivedPrx::uncheckedCast(proxy);
        } else {
            // Going through text ties the proxy to client_; casting `proxy` itself would keep the
            // call inside server_.
            peer_ = ZdlTest::DerivedPrx::uncheckedCast(client_->stringToProxy(proxy->zul_toString()));
        }
    }
    void TearDown() override {
        client_->destroy();
        server_->destroy();
    }

    Zul::CommunicatorPtr server_ = Zul::initialize();
    Zul::CommunicatorPtr client_ = Zul::initialize();
    Zul::ObjectAdapterPtr adapter_;
    // The test keeps its own handle so that it can read the servant's counters directly, without a
    // call.
    ZulUtil::Handle<PeerI> servant_ = new PeerI;
    ZdlTest::DerivedPrx peer_;
};

TEST_P(GeneratedCallTest, ResultsOutParametersAndInheritedOperations) {
    // Built with the communicator that makes the call, so the proxies sent and those read back
    // from the reply belong to the same one.
    const Everything e = sample(GetParam() ? server_ : client_);
    Everything copy;
    std::int32_t calls = 0;
    // The last argument is the context of this one call; it is not part of the operation's own
    // parameters.
    EXPECT_EQ(peer_->echo(e, copy, calls, {{"c", "1"}}), e);
    EXPECT_EQ(copy, e);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(peer_->count(), 1);
    EXPECT_EQ(peer_->name(), "peer");
    EXPECT_TRUE(peer_->zul_isA("::ZdlTest::Peer"));
    EXPECT_EQ(peer_->zul_ids(), (Zul::StringSeq{"::ZdlTest::Derived", "::ZdlTest::Peer", "::Zul::Object"}));
    EXPECT_EQ(ZdlTest::DerivedProxy::zul_staticId(), "::ZdlTest::Derived");
}

TEST_P(GeneratedCallTest, DeclaredExceptionsArriveAsThemselves) {
    // Written as try and catch instead of EXPECT_THROW because the fields of the exception have to
    // be checked too.
    try {
        peer_->fail(-3);
        FAIL() << "no exception";
    } catch (const ZdlTest::BadPoint& ex) {
        EXPECT_EQ(ex.code, -3);
        EXPECT_EQ(ex.why, "negative");
        EXPECT_EQ(ex.point, (ZdlTest::Point{-3, 3}));
        EXPECT_EQ(ex.zul_id(), "::ZdlTest::BadPoint");
    }
    EXPECT_THROW(peer_->fail(2), ZdlTest::Failure);
}

TEST_P(GeneratedCallTest, OnewayFormsReturnTypedProxiesAndRefuseResults) {
    ZdlTest::DerivedPrx oneway = peer_->zul_oneway();
    EXPECT_TRUE(oneway->zul_isOneway());
    oneway->notify("hello");
    // name() returns a string, and a oneway call has no reply to carry it, so the call is refused
    // on the caller's side.
    EXPECT_THROW(oneway->name(), Zul::TwowayOnlyException);
    ZdlTest::DerivedPrx batch = peer_->zul_batchOneway();
    batch->notify("one");
    batch->notify("two");
    // Batched calls are held back until this flush; without it the loop below would run to its
    // deadline with only "hello" counted.
    batch->zul_flushBatchRequests();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Oneway calls give no sign of completion, so the test polls: one "hello" and two batched
    // calls make 3. If the deadline passes, the check below reports the number reached.
    while (servant_->notified < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(servant_->notified, 3);
}

TEST_P(GeneratedCallTest, AsynchronousFormsCompleteWithResultsOutParametersAndExceptions) {
    const Everything e = sample(GetParam() ? server_ : client_);
    // The future holds the result, then the out parameters.
    auto [result, copy, calls] = peer_->echoAsync(e, {{"c", "1"}}).get();
    EXPECT_EQ(result, e);
    EXPECT_EQ(copy, e);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(peer_->countAsync().get(), 1);
    peer_->notifyAsync("async").get();
    // No polling is needed here: this is a twoway call, so get() returns only after the servant
    // has run.
    EXPECT_EQ(servant_->notified, 1);
    try {
        peer_->failAsync(-3).get();
        FAIL() << "no exception";
    } catch (const ZdlTest::BadPoint& ex) {
        EXPECT_EQ(ex.point, (ZdlTest::Point{-3, 3}));
    }
    // The whole chain is inside the check, so it does not matter whether the exception leaves
    // nameAsync itself or the future.
    EXPECT_THROW(peer_->zul_oneway()->nameAsync().get(), Zul::TwowayOnlyException);

    // The callback form: exactly one of the two callbacks runs.
    std::promise<std::string> named;
    // The callbacks refer to local promises, so the test must wait on the future before it
    // returns. Setting a promise twice would throw, which guards against both callbacks running.
    peer_->nameAsync([&](const std::string& name) { named.set_value(name); },
                     [&](std::exception_ptr failure) { named.set_exception(failure); });
    EXPECT_EQ(named.get_future().get(), "peer");
    std::promise<void> failed;
    // fail has no result and no out parameters, so its success callback takes no arguments.
    peer_->failAsync(
        2, [&] { failed.set_value(); }, [&](std::exception_ptr failure) { failed.set_exception(failure); });
    EXPECT_THROW(failed.get_future().get(), ZdlTest::Failure);
}

TEST(GeneratedCodeTest, AnAsynchronousCallToAServiceThatIsGoneFailsThroughItsFuture) {
    Zul::CommunicatorPtr communicator = Zul::initialize();
    auto adapter = communicator->createObjectAdapterWithEndpoints("Gone", "tcp://127.0.0.1:0");
    // The text is taken while the adapter still listens, to learn the real port. The wait after
    // deactivate ensures the endpoint is gone before the client tries it.
    const std::string text = adapter->add(new PeerI, {"peer", ""})->zul_toString();
    adapter->deactivate();
    adapter->waitForDeactivate();
    Zul::CommunicatorPtr client = Zul::initialize();
    auto peer = ZdlTest::PeerPrx::uncheckedCast(client->stringToProxy(text));
    EXPECT_THROW(peer->nameAsync().get(), Zul::LocalException);
    client->destroy();
    communicator->destroy();
}

// Bool() yields false and true, and the lambda turns them into the name suffixes Remote and
// Collocated.
INSTANTIATE_TEST_SUITE_P(Both, GeneratedCallTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Collocated" : "Remote"; });

TEST(GeneratedCodeTest, DispatchTableHoldsInheritedAndBaseObjectOperations) {
    ZulUtil::Handle<PeerI> servant = new PeerI;
    for (const char* op : {"echo", "fail", "notify", "name", "count", "zul_ping"}) {
        Zul::MarshalStream in;
        Zul::MarshalStream out;
        Zul::Current current;
        current.operation = op;
        // Starts as OK so that an operation that throws MarshalException, and so never sets the
        // status, passes as found.
        Zul::DispatchStatus status = Zul::DispatchStatus::OK;
        try {
            // Calls dispatch directly with empty streams, without an adapter. Operations without
            // parameters run to the end; those with parameters fail while reading them.
            status = servant->dispatch(in, out, current);
        } catch (const Zul::MarshalException&) {
            // Found, but the empty request holds no arguments.
        }
        EXPECT_NE(status, Zul::DispatchStatus::OperationNotExist) << op;
    }
    Zul::MarshalStream in;
    Zul::MarshalStream out;
    Zul::Current current;
    // Operation names are matched with regard to case, so "Echo" is not "echo".
    current.operation = "Echo";
    EXPECT_EQ(servant->dispatch(in, out, current), Zul::DispatchStatus::OperationNotExist);
}

}  // namespace
