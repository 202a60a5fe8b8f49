#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/UserException.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using Zul::MarshalStream;

// Gives the new stream a copy of the bytes, so the source stays unchanged and reading starts at
// the first byte, independent of how far the source had been written or read.
MarshalStream streamOf(const Zul::ByteSeq& bytes) {
    MarshalStream s;
    s.bytes() = bytes;
    return s;
}

// A declared user exception with a few members, registered by type id as an
// interface library would.
class TestFailure : public Zul::UserException {
public:
    std::string zul_id() const override { return "::Test::Failure"; }
    std::string zul_name() const override { return "Test::Failure"; }
    std::unique_ptr<ZulUtil::Exception> clone() const override { return std::make_unique<TestFailure>(*this); }
    [[noreturn]] void raise() const override { throw *this; }
    void writeMembers(MarshalStream& os) const override {
        os.write(code);
        os.write(reason);
        os.write(context);
    }
    void readMembers(MarshalStream& is) override {
        is.read(code);
        is.read(reason);
        is.read(context);
    }

    std::int32_t code = 0;
    std::string reason;
    std::map<std::string, std::string> context;
};

const bool kRegistered = [] {
    Zul::registerUserExceptionFactory("::Test::Failure", [] { return std::make_unique<TestFailure>(); });
    return true;
}();

// Raised under a type id that nobody registered.
class StrangerFailure : public TestFailure {
public:
    // Only the id differs from the base; the members are still written by TestFailure. The
    // receiver therefore finds a well-formed exception for which it has no factory.
    std::string zul_id() const override { return "::Test::Stranger"; }
};

TEST(MarshalStreamTest, EveryTypeRoundTrips) {
    ASSERT_TRUE(kRegistered);
    const std::string longString(70000, 'z');
    const std::vector<std::string> strings = {"", "a", std::string(254, 'b'), std::string(255, 'c'), longString};
    const std::vector<std::int32_t> ints = {0, -1, std::numeric_limits<std::int32_t>::min()};
    const std::map<std::string, std::string> dict = {{"", "empty key"}, {"cost", "5"}};
    const std::map<std::int32_t, std::vector<std::string>> nested = {{-3, {"x", "y"}}, {9, {}}};
    const Zul::ByteSeq blob = {0, 1, 0xff, 0x80};
    const Zul::Identity id{"a/b", "c\\d"};

    MarshalStream out;
    out.write(true);
    out.write(false);
    out.write(Zul::Byte{0xfe});
    out.write(std::numeric_limits<std::int16_t>::min());
    out.write(std::numeric_limits<std::int32_t>::max());
    out.write(std::numeric_limits<std::int64_t>::min());
    out.write(-0.5f);
    out.write(std::numeric_limits<double>::infinity());
    out.write(std::nan(""));
    for (const auto& s : strings) out.write(s);
    out.write(strings);
    out.write(ints);
    out.write(dict);
    out.write(nested);
    out.write(blob);
    out.write(Zul::OperationMode::Idempotent);
    out.write(id);
    out.writeSize(0);
    out.writeSize(254);
    out.writeSize(255);
    out.writeSize(0x7fffffff);

    MarshalStream in = streamOf(out.bytes());
    bool b1 = false, b2 = true;
    Zul::Byte byte = 0;
    std::int16_t s16 = 0;
    std::int32_t s32 = 0;
    std::int64_t s64 = 0;
    float f = 0;
    double d = 0, nan = 0;
    in.read(b1);
    in.read(b2);
    in.read(byte);
    in.read(s16);
    in.read(s32);
    in.read(s64);
    in.read(f);
    in.read(d);
    in.read(nan);
    EXPECT_TRUE(b1);
    EXPECT_FALSE(b2);
    EXPECT_EQ(byte, 0xfe);
    EXPECT_EQ(s16, std::numeric_limits<std::int16_t>::min());
    EXPECT_EQ(s32, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(s64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(f, -0.5f);
    EXPECT_EQ(d, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(nan));
    for (const auto& expected : strings) {
        std::string s;
        in.read(s);
        EXPECT_EQ(s, expected);
    }
    std::vector<std::string> strings2;
    std::vector<std::int32_t> ints2;
    std::map<std::string, std::string> dict2;
    std::map<std::int32_t, std::vector<std::string>> nested2;
    Zul::ByteSeq blob2;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::Identity id2;
    in.read(strings2);
    in.read(ints2);
    in.read(dict2);
    in.read(nested2);
    in.read(blob2);
    in.read(mode);
    in.read(id2);
    EXPECT_EQ(strings2, strings);
    EXPECT_EQ(ints2, ints);
    EXPECT_EQ(dict2, dict);
    EXPECT_EQ(nested2, nested);
    EXPECT_EQ(blob2, blob);
    EXPECT_EQ(mode, Zul::OperationMode::Idempotent);
    EXPECT_EQ(id2, id);
    EXPECT_EQ(in.readSize(), 0u);
    EXPECT_EQ(in.readSize(), 254u);
    EXPECT_EQ(in.readSize(), 255u);
    EXPECT_EQ(in.readSize(), 0x7fffffffu);
    EXPECT_EQ(in.remaining(), 0u);
}

// The bytes of docs/encoding.md's examples.
TEST(MarshalStreamTest, LayoutIsTheDocumentedOne) {
    struct Case {
        const char* what;
        std::function<void(MarshalStream&)> write;
        Zul::ByteSeq bytes;
    };
    const Case cases[] = {
        {"bool", [](MarshalStream& s) { s.write(true); }, {0x01}},
        {"byte", [](MarshalStream& s) { s.write(Zul::Byte{0x7f}); }, {0x7f}},
        {"short", [](MarshalStream& s) { s.write(std::int16_t{-2}); }, {0xfe, 0xff}},
        {"int", [](MarshalStream& s) { s.write(std::int32_t{0x12345678}); }, {0x78, 0x56, 0x34, 0x12}},
        {"long", [](MarshalStream& s) { s.write(std::int64_t{1}); }, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"float", [](MarshalStream& s) { s.write(1.0f); }, {0x00, 0x00, 0x80, 0x3f}},
        {"double", [](MarshalStream& s) { s.write(1.0); }, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"size 254", [](MarshalStream& s) { s.writeSize(254); }, {0xfe}},
        {"size 255", [](MarshalStream& s) { s.writeSize(255); }, {0xff, 0xff, 0x00, 0x00, 0x00}},
        {"size 70000", [](MarshalStream& s) { s.writeSize(70000); }, {0xff, 0x70, 0x11, 0x01, 0x00}},
        {"string", [](MarshalStream& s) { s.write("hi"); }, {0x02, 'h', 'i'}},
        {"int sequence",
         [](MarshalStream& s) {
             s.write(std::vector<std::int32_t>{1, 2});
         },
         {0x02, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"dictionary",
         [](MarshalStream& s) {
             s.write(std::map<std::string, std::int32_t>{{"b", 2}, {"a", 1}});
         },
         {0x02, 0x01, 'a', 1, 0, 0, 0, 0x01, 'b', 2, 0, 0, 0}},
        {"mode", [](MarshalStream& s) { s.write(Zul::OperationMode::Nonmutating); }, {0x01}},
        {"identity",
         [](MarshalStream& s) {
             s.write(Zul::Identity{"n", "c"});
         },
         {1, 'n', 1, 'c'}},
        {"encapsulation",
         [](MarshalStream& s) {
             s.beginWriteEncapsulation();
             s.write(Zul::Byte{7});
             s.endWriteEncapsulation();
         },
         {0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x07}},
    };
    for (const Case& c : cases) {
        MarshalStream s;
        c.write(s);
        EXPECT_EQ(s.bytes(), c.bytes) << c.what;
    }
}

TEST(MarshalStreamTest, NestedEncapsulationsCanBeReadOrSkipped) {
    MarshalStream out;
    // The outer encapsulation holds an int, two inner encapsulations and another int. The last
    // int, 3, lies outside, to show that reading goes on correctly after the outer end.
    out.beginWriteEncapsulation();
    out.write(std::int32_t{1});
    out.beginWriteEncapsulation();
    out.write("inner");
    out.endWriteEncapsulation();
    out.beginWriteEncapsulation();
    out.write("skipped");
    out.endWriteEncapsulation();
    out.write(std::int32_t{2});
    out.endWriteEncapsulation();
    out.write(std::int32_t{3});

    MarshalStream in = streamOf(out.bytes());
    in.beginReadEncapsulation();
    // The payload excludes the 6-byte header, and the 4-byte int after the encapsulation does not
    // belong to it. The stream has 44 bytes, so 44 - 4 - 6 = 34: two ints (8), the "inner" block
    // (6 + 6) and the "skipped" block (6 + 8).
    EXPECT_EQ(in.readEncapsulationSize(), out.size() - 4 - 6);
    std::int32_t v = 0;
    in.read(v);
    EXPECT_EQ(v, 1);
    in.beginReadEncapsulation();
    // The string "inner" takes one size byte and five characters.
    EXPECT_EQ(in.readEncapsulationSize(), 6u);
    std::string s;
    in.read(s);
    EXPECT_EQ(s, "inner");
    // The inner encapsulation is read whole: nothing after it is reachable.
    EXPECT_THROW(in.read(v), Zul::UnmarshalOutOfBoundsException);
    // Ending succeeds although the read before it failed: the failed read has to leave the
    // position at the end of the inner encapsulation. It also makes the outer bounds apply again.
    in.endReadEncapsulation();
    // Skipping needs no begin or end call. It passes over header and payload together, so the next
    // read finds the int 2.
    in.skipEncapsulation();
    in.read(v);
    EXPECT_EQ(v, 2);
    in.endReadEncapsulation();
    in.read(v);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(MarshalStreamTest, UserExceptionsAreRaisedAsThemselvesOrAsUnknown) {
    TestFailure sent;
    sent.code = 42;
    sent.reason = "disk full";
    sent.context = {{"k", "v"}};
    StrangerFailure stranger;
    stranger.code = 1;

    MarshalStream out;
    out.writeException(sent);
    out.writeException(stranger);
    // A marker behind both exceptions. It can be read correctly only if each of them was consumed
    // to its last byte.
    out.write(std::int32_t{99});

    MarshalStream in = streamOf(out.bytes());
    try {
        // The type id read from the stream selects the registered factory, and the object it makes
        // fills itself through readMembers and throws itself through raise. FAIL() leaves the test
        // at once if nothing is thrown.
        in.raiseUserException();
        FAIL() << "nothing raised";
    } catch (const TestFailure& ex) {
        EXPECT_EQ(ex.code, 42);
        EXPECT_EQ(ex.reason, "disk full");
        EXPECT_EQ(ex.context, sent.context);
    }
    try {
        in.raiseUserException();
        FAIL() << "nothing raised";
    } catch (const Zul::UnknownUserException& ex) {
        // With no factory for the id, the members cannot be interpreted. The id itself is still
        // reported, so the receiver can tell what was sent.
        EXPECT_EQ(ex.unknown, "::Test::Stranger");
    }
    // The unknown exception was skipped whole.
    std::int32_t after = 0;
    in.read(after);
    EXPECT_EQ(after, 99);
}

TEST(MarshalStreamTest, MalformedInputRaisesMarshalExceptionOfTheRightKind) {
    using Read = std::function<void(MarshalStream&)>;
    const Read readBool = [](MarshalStream& s) {
        bool v;
        s.read(v);
    };
    const Read readShort = [](MarshalStream& s) {
        std::int16_t v;
        s.read(v);
    };
    const Read readInt = [](MarshalStream& s) {
        std::int32_t v;
        s.read(v);
    };
    const Read readLong = [](MarshalStream& s) {
        std::int64_t v;
        s.read(v);
    };
    const Read readDouble = [](MarshalStream& s) {
        double v;
        s.read(v);
    };
    const Read readString = [](MarshalStream& s) {
        std::string v;
        s.read(v);
    };
    const Read readBytes = [](MarshalStream& s) {
        Zul::ByteSeq v;
        s.read(v);
    };
    const Read readStrings = [](MarshalStream& s) {
        std::vector<std::string> v;
        s.read(v);
    };
    const Read readInts = [](MarshalStream& s) {
        std::vector<std::int32_t> v;
        s.read(v);
    };
    const Read readDict = [](MarshalStream& s) {
        std::map<std::string, std::string> v;
        s.read(v);
    };
    const Read readMode = [](MarshalStream& s) {
        Zul::OperationMode v;
        s.read(v);
    };
    const Read readIdentity = [](MarshalStream& s) {
        Zul::Identity v;
        s.read(v);
    };
    const Read readEncaps = [](MarshalStream& s) { s.beginReadEncapsulation(); };
    const Read skipEncapsulation = [](MarshalStream& s) { s.skipEncapsulation(); };
    const Read readEncapsWhole = [](MarshalStream& s) {
        s.beginReadEncapsulation();
        s.endReadEncapsulation();
    };
    const Read intInEncaps = [](MarshalStream& s) {
        s.beginReadEncapsulation();
        std::int32_t v;
        s.read(v);
    };
    const Read throwEx = [](MarshalStream& s) { s.raiseUserException(); };

    const std::string outOfBounds = "Zul::UnmarshalOutOfBoundsException";
    const std::string encaps = "Zul::EncapsulationException";
    const std::string marshal = "Zul::MarshalException";
    struct Case {
        const char* what;
        Zul::ByteSeq bytes;
        Read read;
        std::string kind;
    };
    const Case cases[] = {
        {"bool from nothing", {}, readBool, outOfBounds},
        {"bool that is neither 0 nor 1", {0x02}, readBool, marshal},
        {"truncated short", {0x01}, readShort, outOfBounds},
        {"truncated int", {1, 2, 3}, readInt, outOfBounds},
        {"truncated long", {1, 2, 3, 4, 5, 6, 7}, readLong, outOfBounds},
        {"truncated double", {0, 0, 0, 0}, readDouble, outOfBounds},
        {"size with truncated 5-byte form", {0xff, 0x01, 0x00}, readString, outOfBounds},
        {"negative size", {0xff, 0xff, 0xff, 0xff, 0xff}, readString, marshal},
        {"string longer than the data", {0x05, 'a', 'b'}, readString, outOfBounds},
        {"forged huge string", {0xff, 0xff, 0xff, 0xff, 0x7f, 'a'}, readString, outOfBounds},
        {"forged huge byte sequence", {0xff, 0x00, 0x00, 0x00, 0x40}, readBytes, outOfBounds},
        {"forged huge string sequence", {0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0}, readStrings, outOfBounds},
        {"int sequence cut short", {0x03, 1, 0, 0, 0, 2, 0, 0}, readInts, outOfBounds},
        {"forged dictionary size", {0x04, 0, 0, 0, 0, 0}, readDict, outOfBounds},
        {"dictionary value missing", {0x01, 0x01, 'k'}, readDict, outOfBounds},
        {"operation mode out of range", {0x03}, readMode, marshal},
        {"identity without category", {0x01, 'n'}, readIdentity, outOfBounds},
        {"truncated encapsulation header", {0x06, 0x00, 0x00}, readEncaps, outOfBounds},
        {"encapsulation smaller than its header", {0x05, 0, 0, 0, 1, 0}, readEncaps, encaps},
        {"encapsulation larger than the data", {0x08, 0, 0, 0, 1, 0, 0}, readEncaps, encaps},
        {"encapsulation of forged size", {0xff, 0xff, 0xff, 0xff, 1, 0}, readEncaps, encaps},
        {"encapsulation of encoding 2.0", {0x06, 0, 0, 0, 2, 0}, readEncaps, encaps},
        {"encapsulation of encoding 1.1", {0x06, 0, 0, 0, 1, 1}, readEncaps, encaps},
        {"skipping an oversized encapsulation", {0x09, 0, 0, 0, 1, 0}, skipEncapsulation, encaps},
        {"encapsulation not read whole", {0x07, 0, 0, 0, 1, 0, 0}, readEncapsWhole, encaps},
        {"read past the encapsulation's end", {0x06, 0, 0, 0, 1, 0, 1, 2, 3, 4}, intInEncaps, outOfBounds},
        {"exception with truncated type id", {0x08, 0, 0, 0, 1, 0, 0x05, 'a'}, throwEx, outOfBounds},
        {"exception outside an encapsulation", {0x01, 'x'}, throwEx, outOfBounds},
    };
    for (const Case& c : cases) {
        MarshalStream s = streamOf(c.bytes);
        try {
            c.read(s);
            ADD_FAILURE() << c.what << ": nothing raised";
        } catch (const Zul::MarshalException& ex) {
            EXPECT_EQ(ex.zul_name(), c.kind) << c.what << ": " << ex.reason;
            EXPECT_FALSE(ex.reason.empty()) << c.what;
        }
    }
}

TEST(MarshalStreamTest, MisuseOfThePositionAndEncapsulationsIsReported) {
    MarshalStream s = streamOf({1, 2});
    // The stream has two bytes, so position 2 is the end and valid, while 3 is beyond it. The end
    // position just leaves nothing to read.
    EXPECT_THROW(s.pos(3), Zul::UnmarshalOutOfBoundsException);
    s.pos(2);
    EXPECT_EQ(s.remaining(), 0u);
    // No encapsulation has been opened on this stream, neither for reading nor for writing, so
    // there is none to end or to measure.
    EXPECT_THROW(s.endReadEncapsulation(), Zul::EncapsulationException);
    EXPECT_THROW(s.readEncapsulationSize(), Zul::EncapsulationException);
    EXPECT_THROW(s.endWriteEncapsulation(), Zul::EncapsulationException);
    // Sizes are stored as signed 32-bit values, so the largest is 0x7fffffff and this is the first
    // one refused.
    EXPECT_THROW(s.writeSize(std::size_t{0x80000000}), Zul::MarshalException);
}

}  // namespace
