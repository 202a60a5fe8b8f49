// The topic store's key and value codecs, and the store itself over a real
// SQLite file.
#include <CorvaneInternal/TopicStore.h>
#include <Durolith/Connection.h>
#include <Zul/Zul.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

namespace {

using Corvane::LinkEntry;
using Corvane::LinkEntryDict;
using Corvane::TopicPrx;
using Corvane::TopicStoreKeyCodec;
using Corvane::TopicStoreValueCodec;
using CorvaneInternal::TopicLinkPrx;

class TopicStoreTest : public testing::Test {
protected:
    // The codecs and proxies of a test use this communicator, so it is destroyed only after the
    // test body has ended.
    void TearDown() override { communicator_->destroy(); }

    // These proxies are only encoded, decoded and compared. No test calls an operation on them, so
    // the address needs no listener.
    TopicPrx topic(const std::string& name) {
        return TopicPrx::uncheckedCast(communicator_->stringToProxy(name + " @ tcp://127.0.0.1:10000"));
    }
    // Differs from topic() in identity, address family, port and timeout, so a codec that swaps
    // the two proxies of an entry or drops an endpoint option fails the comparison.
    TopicLinkPrx link(const std::string& name) {
        return TopicLinkPrx::uncheckedCast(
            communicator_->stringToProxy(name + "/link @ tcp://[::1]:10001?timeout=1500"));
    }

    Durolith::Value write(const LinkEntryDict& links) {
        Durolith::Value bytes{9, 9, 9};  // replaced, not appended to
        TopicStoreValueCodec::write(links, bytes, communicator_);
        return bytes;
    }
    LinkEntryDict read(const Durolith::Value& bytes) {
        LinkEntryDict links;
        TopicStoreValueCodec::read(links, bytes, communicator_);
        return links;
    }

    Zul::CommunicatorPtr communicator_ = Zul::initialize();
};

TEST_F(TopicStoreTest, KeysAreTheBareStringEncoding) {
    struct Case {
        std::string name;
        Durolith::Key bytes;
    };
    // The explicit length 3 is needed for the last name: without it the string would end at the
    // leading NUL. Keys must carry NUL, '/' and non-ASCII bytes unchanged.
    const Case cases[] = {
        {"", {0x00}},
        {"ab", {0x02, 'a', 'b'}},
        {std::string("\0/\xff", 3), {0x03, 0x00, '/', 0xff}},
    };
    for (const Case& c : cases) {
        // Both targets start with old content, the key here and the name below, to show that write
        // and read replace it.
        Durolith::Key key{7, 7};
        TopicStoreKeyCodec::write(c.name, key, communicator_);
        EXPECT_EQ(key, c.bytes) << c.name;
        std::string name = "old";
        TopicStoreKeyCodec::read(name, c.bytes, communicator_);
        EXPECT_EQ(name, c.name);
    }
    // A long name takes the five-byte size form and round-trips.
    std::string longName(300, 'x');
    Durolith::Key key;
    TopicStoreKeyCodec::write(longName, key, communicator_);
    // 300 characters plus five size bytes make 305, where the short names above need a single size
    // byte.
    EXPECT_EQ(key.size(), 305u);
    std::string name;
    TopicStoreKeyCodec::read(name, key, communicator_);
    EXPECT_EQ(name, longName);
}

TEST_F(TopicStoreTest, AnEmptyDictionaryIsAnEncapsulationHoldingOnlyASizeOfZero) {
    // The first four bytes are the size, low byte first, and count themselves: 4 for the size, 2
    // for the version and 1 for the entry count give 7.
    const Durolith::Value expected{0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(write({}), expected);
    // Reading must clear what the dictionary held before, otherwise "stale" would survive an empty
    // record.
    LinkEntryDict links{{"stale", LinkEntry()}};
    TopicStoreValueCodec::read(links, expected, communicator_);
    EXPECT_TRUE(links.empty());
}

TEST_F(TopicStoreTest, EntriesWithNullAndNonNullProxiesRoundTrip) {
    // Covers null in either proxy and in both, an empty key, a UTF-8 key, and both ends of the
    // 32-bit cost range. The minimum is written as a subtraction because 2147483648 does not fit
    // in an int.
    const LinkEntryDict links{
        {"", {link(""), 0, topic("empty")}},
        {"alpha", {link("alpha"), -5, topic("alpha")}},
        {"beta", {nullptr, 2147483647, topic("beta")}},
        {"gamma", {link("gamma"), -2147483647 - 1, nullptr}},
        {"\xc3\xa9t\xc3\xa9", {nullptr, 1, nullptr}},
    };
    LinkEntryDict back = read(write(links));
    EXPECT_EQ(back, links);
    // Fatal, because the loop below advances both iterators together and a longer `back` would run
    // past the end of `links`.
    ASSERT_EQ(back.size(), links.size());
    auto b = links.begin();
    for (auto a = back.cbegin(); a != back.cend(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second.linkPrx, b->second.linkPrx) << a->first;
        EXPECT_EQ(a->second.topic, b->second.topic) << a->first;
    }
}

TEST_F(TopicStoreTest, StoredValueBytesAreFixed) {
    // Two entries with null proxies: the layout of the record itself, byte
    // by byte, independent of how proxies are encoded.
    const LinkEntryDict links{{"a", {nullptr, 258, nullptr}}, {"b", {nullptr, -1, nullptr}}};
    Zul::MarshalStream nullProxy;
    nullProxy.write(Zul::ObjectPrx());
    const Zul::ByteSeq n = nullProxy.bytes();

    Durolith::Value expected;
    auto append = [&](std::initializer_list<Zul::Byte> bytes) { expected.insert(expected.end(), bytes); };
    auto appendNull = [&] { expected.insert(expected.end(), n.begin(), n.end()); };
    // Six header bytes, one for the entry count, then per entry two for the key, four for the cost
    // and two null proxies. If a null proxy took 2 bytes, the total would be 6 + 1 + 2 * 10 = 27.
    // The sum must stay below 256, since the other size bytes are written as zero.
    const auto total = static_cast<Zul::Byte>(6 + 1 + 2 * (2 + 4 + 2 * n.size()));
    append({total, 0x00, 0x00, 0x00, 0x01, 0x00});  // encapsulation: size, version 1.0
    append({0x02});                                 // two entries
    append({0x01, 'a'});
    appendNull();
    // 258 is 0x0102, stored low byte first. The fields of an entry follow the order link proxy,
    // cost, topic proxy.
    append({0x02, 0x01, 0x00, 0x00});  // 258
    appendNull();
    append({0x01, 'b'});
    appendNull();
    append({0xff, 0xff, 0xff, 0xff});  // -1
    appendNull();
    EXPECT_EQ(write(links), expected);
    // Decoding the hand-built bytes as well catches a writer and reader that agree with each other
    // but not with the fixed layout.
    EXPECT_EQ(read(expected), links);
}

TEST_F(TopicStoreTest, AKeyStoredTwiceDecodesToItsLaterFields) {
    // The record is written by hand because a LinkEntryDict cannot hold the same key twice.
    Zul::MarshalStream os(communicator_->instance());
    os.beginWriteEncapsulation();
    os.writeSize(3);
    for (auto [name, cost, linked] : {std::tuple{"x", 1, true}, std::tuple{"y", 2, true}, std::tuple{"x", 3, false}}) {
        os.write(std::string(name));
        // Proxies are written as plain ObjectPrx, the form the codec reads back as typed proxies.
        os.write(Zul::ObjectPrx(linked ? link(name) : TopicLinkPrx()));
        os.write(std::int32_t(cost));
        os.write(Zul::ObjectPrx(topic(std::string(name) + std::to_string(cost))));
    }
    os.endWriteEncapsulation();

    LinkEntryDict links = read(os.bytes());
    // The second "x" replaces the first completely: its null link wins over the earlier link
    // instead of being merged with it, and cost and topic come from the third entry.
    EXPECT_EQ(links, (LinkEntryDict{{"x", {nullptr, 3, topic("x3")}}, {"y", {link("y"), 2, topic("y2")}}}));
}

TEST_F(TopicStoreTest, TruncatedBytesRaiseMarshalException) {
    const Durolith::Value value = write({{"alpha", {link("alpha"), 4, topic("alpha")}}, {"b", {nullptr, 1, nullptr}}});
    // Each shorter prefix must fail, including the empty one, so a partly written record is not
    // mistaken for a smaller dictionary.
    for (std::size_t n = 0; n < value.size(); ++n) {
        Durolith::Value cut(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(read(cut), Zul::MarshalException) << n << " of " << value.size() << " bytes";
    }
    // An encapsulation whose size claims more than there is.
    Durolith::Value lying = write({});
    // Changes the low size byte from 7 to 0x70, which is 112, while the buffer still holds 7
    // bytes.
    lying[0] = 0x70;
    EXPECT_THROW(read(lying), Zul::MarshalException);

    // The first key lacks even its size byte. The second announces three characters and has two.
    for (const Durolith::Key& key : {Durolith::Key{}, Durolith::Key{0x03, 'a', 'b'}}) {
        std::string name;
        EXPECT_THROW(TopicStoreKeyCodec::read(name, key, communicator_), Zul::MarshalException);
    }
}

TEST_F(TopicStoreTest, RecordsSurviveReopeningTheStore) {
    // The process id keeps test processes running at the same time apart, and the removal clears
    // leftovers from an earlier process with the same id.
    auto home = std::filesystem::temp_directory_path() / ("corvane-topicstore-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    Zul::StringSeq args{"--Durolith.Home=" + home.string()};
    // A communicator of its own, since the database home is given as a startup argument that the
    // fixture's communicator does not have.
    Zul::CommunicatorPtr communicator = Zul::initialize(args);
    const LinkEntryDict links{{"down", {link("down"), 3, topic("down")}}};
    {
        Corvane::TopicStore store(Durolith::createConnection(communicator, "svc"), "topics", true);
        store.put({"up", links});
        store.put({"", {}});
        store.put({"up", links});  // rewrites the record
    }
    {
        // The first store went out of scope with its block, so the records found here must have
        // come from the database file.
        Corvane::TopicStore store(Durolith::createConnection(communicator, "svc"), "topics", false);
        LinkEntryDict found;
        std::size_t records = 0;
        for (const auto& [name, record] : store) {
            ++records;
            if (name == "up")
                found = record;
            else
                EXPECT_TRUE(record.empty());
        }
        // Three puts but two records: the second put of "up" overwrote the first, and the empty
        // name is a key in its own right.
        EXPECT_EQ(records, 2u);
        // The proxies in `links` belong to the fixture's communicator and those in `found` were
        // decoded through the local one, so equality has to rest on their contents.
        EXPECT_EQ(found, links);
        EXPECT_EQ(store.erase("up"), 1u);
        EXPECT_TRUE(store.find("up") == store.end());
    }
    // Comes after both stores have gone out of scope, and before the directory holding the
    // database is deleted.
    communicator->destroy();
    std::filesystem::remove_all(home);
}

}  // namespace
