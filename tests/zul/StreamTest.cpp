/*
 * Writes one value of many kinds to an output stream and reads them back, with a null communicator
 * on the reading side. The data carries no type marks that the test relies on, so the reads must
 * follow the order of the writes exactly, including the start and end of the encapsulation.
 */
#include <Zul/Stream.h>
#include <gtest/gtest.h>

namespace {

TEST(StreamTest, ApplicationStreamsRoundTripWithoutACommunicator) {
    Zul::OutputStream out;
    out.writeBool(true);
    out.writeByte(0x80);
    out.writeShort(-300);
    out.writeInt(-70000);
    out.writeLong(1LL << 40);
    out.writeFloat(2.5f);
    out.writeDouble(-1e300);
    out.startEncapsulation();
    out.writeString("inside");
    out.writeSize(300);
    out.writeByteSeq({1, 2, 3});
    out.endEncapsulation();
    out.writeStringSeq({"a", "", "c"});
    out.writeIdentity({"n", "c"});
    // A null proxy must survive the trip too, and it is read back as one that tests false.
    out.writeProxy(Zul::ObjectPrx());

    const Zul::ByteSeq bytes = out.finished();
    EXPECT_EQ(bytes, out.stream().bytes());

    Zul::InputStream in(Zul::CommunicatorPtr(), bytes);
    EXPECT_TRUE(in.readBool());
    EXPECT_EQ(in.readByte(), 0x80);
    EXPECT_EQ(in.readShort(), -300);
    EXPECT_EQ(in.readInt(), -70000);
    EXPECT_EQ(in.readLong(), 1LL << 40);
    EXPECT_EQ(in.readFloat(), 2.5f);
    EXPECT_EQ(in.readDouble(), -1e300);
    in.startEncapsulation();
    EXPECT_EQ(in.readString(), "inside");
    EXPECT_EQ(in.readSize(), 300u);
    EXPECT_EQ(in.readByteSeq(), (Zul::ByteSeq{1, 2, 3}));
    in.endEncapsulation();
    EXPECT_EQ(in.readStringSeq(), (Zul::StringSeq{"a", "", "c"}));
    EXPECT_EQ(in.readIdentity(), (Zul::Identity{"n", "c"}));
    EXPECT_FALSE(in.readProxy());
    EXPECT_EQ(in.remaining(), 0u);
    // With nothing left, a further read must throw and not return a made-up value.
    EXPECT_THROW(in.readInt(), Zul::UnmarshalOutOfBoundsException);
}

}  // namespace
