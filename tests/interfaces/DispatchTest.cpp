// Dispatch of incoming requests to TopicLink and TopicInternal servants, and
// their type queries, driven directly with in-parameter and reply streams (no network).
#include <CorvaneInternal/CorvaneInternal.h>
#include <Zul/MarshalStream.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestServants.h"

namespace {

using InterfacesTest::Recorder;
using InterfacesTest::RecorderPtr;
using Zul::DispatchStatus;

// A request whose in-parameters are `bytes`.
struct Request {
    // The bytes go straight into the input stream, so reading starts at position 0. Only the
    // operation name is set in `current`. Its context stays empty unless the test fills it, so
    // recorded lines then carry no "ctx=" suffix.
    explicit Request(const std::string& operation, Zul::ByteSeq bytes = {}) {
        current.operation = operation;
        in.bytes() = std::move(bytes);
    }
    Zul::MarshalStream in;
    Zul::MarshalStream out;
    Zul::Current current;
};

class DispatchTest : public testing::Test {
protected:
    // Must stay declared before the two servants, because members are initialized in declaration
    // order and both servant initializers copy this handle.
    RecorderPtr recorder_ = new Recorder;
    CorvaneInternal::TopicLinkPtr link_ = new InterfacesTest::TestTopicLink(recorder_);
    // With withLink false, getLinkProxy returns null before it touches `current.adapter`, which no
    // request here sets.
    CorvaneInternal::TopicInternalPtr topic_ = new InterfacesTest::TestTopicInternal("topic", recorder_, false);
};

TEST_F(DispatchTest, NamesOutsideTheTablesAreMissingOperationsAndNothingIsRead) {
    struct Case {
        bool toLink;  // else to the TopicInternal servant
        const char* operation;
    };
    // Near misses of real names: wrong case, a trailing space, an extra letter, the empty string,
    // and operations that belong to the other servant. "forward" is valid on the link but must be
    // unknown to the topic, and the reverse holds for "getName".
    const Case cases[] = {
        {true, "Forward"},       {true, "FORWARD"}, {true, "forward "},  {true, ""},         {true, "getName"},
        {true, "getLinkProxy"},  {true, "zul_isa"}, {true, "zul_Ping"},  {false, "forward"}, {false, "GetName"},
        {false, "getlinkproxy"}, {false, "zzz"},    {false, "destroyx"},
    };
    for (const Case& c : cases) {
        // Three argument bytes are supplied so that a servant reading before it has matched the
        // name would move the input position away from 0.
        Request r(c.operation, {1, 2, 3});
        // Both branches convert to ObjectPtr because the two handle types differ and the
        // conditional needs one common type.
        Zul::ObjectPtr servant = c.toLink ? Zul::ObjectPtr(link_) : Zul::ObjectPtr(topic_);
        EXPECT_EQ(servant->dispatch(r.in, r.out, r.current), DispatchStatus::OperationNotExist) << c.operation;
        EXPECT_EQ(servant->zul_routine(c.operation), nullptr) << c.operation;
        EXPECT_EQ(r.in.pos(), 0u) << c.operation;
        EXPECT_EQ(r.out.size(), 0u) << c.operation;
    }
    EXPECT_EQ(recorder_->take(), "");
}

TEST_F(DispatchTest, ForwardReadsItsArgumentsInWireOrder) {
    // The order of these writes is the wire order of the parameters: operation name, mode, data,
    // context. The servant's recorded line shows whether each value reached the right parameter.
    Zul::MarshalStream args;
    args.write(std::string("publish"));
    args.write(Zul::OperationMode::Idempotent);
    args.write(Zul::ByteSeq{0x00, 0x7f, 0xff});
    args.write(Zul::Context{{"cost", "2"}, {"a", ""}});
    Request r("forward", args.bytes());
    // This is the request's own context, distinct from the Context argument above. It must reach
    // the servant through `current` and appear only in the "ctx=" suffix.
    r.current.ctx = {{"request", "ctx"}};

    EXPECT_EQ(link_->dispatch(r.in, r.out, r.current), DispatchStatus::OK);
    // Nothing may be left over: an unread byte would mean that an argument was skipped or decoded
    // too short.
    EXPECT_EQ(r.in.remaining(), 0u);
    EXPECT_EQ(r.out.size(), 0u);
    // The context is a sorted map, so "a" comes before "cost" although it was written second. The
    // bytes 0x00, 0x7f and 0xff print as two hex digits each, giving 007fff.
    EXPECT_EQ(recorder_->take(), "forward publish Idempotent [007fff] {a=,cost=2} ctx={request=ctx}");
}

// The routine a servant names for an operation (what a run of batched
// requests calls) is the one its dispatch() runs: own, inherited and base
// operations alike.
TEST_F(DispatchTest, TheRoutineOfAnOperationIsWhatDispatchRuns) {
    Zul::MarshalStream args;
    args.write(std::string("op"));
    args.write(Zul::OperationMode::Normal);
    args.write(Zul::ByteSeq{1});
    args.write(Zul::Context{});
    Request r("forward", args.bytes());
    const Zul::Object::Routine forward = link_->zul_routine("forward");
    // A fatal assertion, since the next statement calls through this member pointer and a null one
    // must not be reached.
    ASSERT_NE(forward, nullptr);
    EXPECT_EQ(((*link_).*forward)(r.in, r.out, r.current), DispatchStatus::OK);
    EXPECT_EQ(recorder_->take(), "forward op Normal [01] {}");

    // Covers operations common to all objects, those of Topic, and the one TopicInternal adds
    // itself, so a lookup that forgets a base interface fails here.
    for (const char* operation : {"zul_ping", "zul_isA", "getName", "getLinkProxy", "destroy"}) {
        EXPECT_NE(topic_->zul_routine(operation), nullptr) << operation;
    }
    Request ping("zul_ping");
    EXPECT_EQ(((*topic_).*(topic_->zul_routine("zul_ping")))(ping.in, ping.out, ping.current), DispatchStatus::OK);
}

TEST_F(DispatchTest, ForwardWithEmptyDataAndContext) {
    Zul::MarshalStream args;
    args.write(std::string("op"));
    args.write(Zul::OperationMode::Normal);
    // Empty sequences still take part in the encoding, so the arguments after them must be found
    // at the right place. They are recorded as [] and {}.
    args.write(Zul::ByteSeq{});
    args.write(Zul::Context{});
    Request r("forward", args.bytes());
    EXPECT_EQ(link_->dispatch(r.in, r.out, r.current), DispatchStatus::OK);
    EXPECT_EQ(recorder_->take(), "forward op Normal [] {}");
}

TEST_F(DispatchTest, TruncatedForwardArgumentsRaiseMarshalException) {
    Zul::MarshalStream args;
    args.write(std::string("op"));
    args.write(Zul::OperationMode::Normal);
    args.write(Zul::ByteSeq{1, 2, 3, 4});
    args.write(Zul::Context{{"k", "v"}});
    // Each proper prefix is tried, from no bytes at all up to one byte short. The full length is
    // left out because it is a valid request.
    for (std::size_t n = 0; n < args.size(); ++n) {
        // A fresh request is built for each cut, so the read position and any partial output of
        // the previous attempt do not carry over.
        Request r("forward", Zul::ByteSeq(args.bytes().begin(), args.bytes().begin() + n));
        EXPECT_THROW(link_->dispatch(r.in, r.out, r.current), Zul::MarshalException) << n;
    }
    // An empty record shows that decoding finishes before the servant is called: forward() never
    // ran with only some of its arguments.
    EXPECT_EQ(recorder_->take(), "");
}

TEST_F(DispatchTest, GetLinkProxyWritesANullProxy) {
    Request r("getLinkProxy");
    EXPECT_EQ(topic_->dispatch(r.in, r.out, r.current), DispatchStatus::OK);
    // The expected bytes come from writing a null proxy to another stream, which keeps the test
    // independent of how null is encoded.
    Zul::MarshalStream nullProxy;
    nullProxy.write(Zul::ObjectPrx());
    EXPECT_EQ(r.out.bytes(), nullProxy.bytes());
}

TEST_F(DispatchTest, TopicOperationsOfTopicInternalGoToTheTopicRoutines) {
    Request name("getName");
    EXPECT_EQ(topic_->dispatch(name.in, name.out, name.current), DispatchStatus::OK);
    std::string result;
    name.out.read(result);
    EXPECT_EQ(result, "topic");

    Request destroy("destroy");
    EXPECT_EQ(topic_->dispatch(destroy.in, destroy.out, destroy.current), DispatchStatus::OK);
    // Only "destroy" is expected although getName ran first, because the servant's getName returns
    // its name without recording a line.
    EXPECT_EQ(recorder_->take(), "destroy");
}

TEST_F(DispatchTest, TypeQueries) {
    struct Case {
        const char* typeId;
        bool link;
        bool internal;
    };
    // The match is exact, including case and the leading "::". Topic counts for the TopicInternal
    // servant because it is a base interface, but not for the link servant.
    const Case cases[] = {
        {"::Corvane::TopicLink", true, false},     {"::Corvane::TopicInternal", false, true},
        {"::Corvane::Topic", false, true},         {"::Zul::Object", true, true},
        {"::Corvane::TopicManager", false, false}, {"::Corvane::topic", false, false},
        {"Corvane::Topic", false, false},          {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(link_->zul_isA(c.typeId), c.link) << c.typeId;
        EXPECT_EQ(topic_->zul_isA(c.typeId), c.internal) << c.typeId;
    }
    EXPECT_EQ(link_->zul_ids(), (Zul::StringSeq{"::Corvane::TopicLink", "::Zul::Object"}));
    // The ids come in alphabetical order, not from most derived to base: Topic precedes
    // TopicInternal here, while zul_id() names the derived type.
    EXPECT_EQ(topic_->zul_ids(), (Zul::StringSeq{"::Corvane::Topic", "::Corvane::TopicInternal", "::Zul::Object"}));
    EXPECT_EQ(link_->zul_id(), "::Corvane::TopicLink");
    EXPECT_EQ(topic_->zul_id(), "::Corvane::TopicInternal");
    EXPECT_EQ(CorvaneInternal::TopicLinkProxy::zul_staticId(), "::Corvane::TopicLink");
    EXPECT_EQ(CorvaneInternal::TopicInternalProxy::zul_staticId(), "::Corvane::TopicInternal");

    // The same queries through dispatch.
    Zul::MarshalStream arg;
    arg.write(std::string("::Corvane::Topic"));
    Request isA("zul_isA", arg.bytes());
    EXPECT_EQ(link_->dispatch(isA.in, isA.out, isA.current), DispatchStatus::OK);
    // Starts as true so that the expected false can only come from the reply.
    bool answer = true;
    isA.out.read(answer);
    EXPECT_FALSE(answer);
}

}  // namespace
