/*
 * Exercises the map's contract on one environment: replacing, finding, erasing, byte-ordered
 * iteration, grouped writes, persistence and separation of databases. Most tests go through the
 * typed StringMap; some use MapHelper and IteratorHelper beneath it, where emptiness and batch
 * reading can be observed directly. Tests of persistence drop the fixture's connection and reopen
 * the same folder through a new communicator, so their results come from the file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DurolithTestSupport.h"

namespace {

using DurolithTest::StringMap;

class MapTest : public ::testing::Test {
protected:
    // The initialisers depend on the member order: folder, communicator, connection. Destruction
    // runs in reverse, so the fixture lets go of its connection before the folder is removed.
    MapTest()
        : communicator_(DurolithTest::makeCommunicator(home_.path())),
          connection_(Durolith::createConnection(communicator_, "env")) {}

    // Copies the records out in iteration order, so comparing the result checks order as well as
    // content.
    std::vector<std::pair<std::string, std::string>> contents(const StringMap& map) {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto it = map.begin(); it != map.end(); ++it) out.emplace_back(it->first, it->second);
        return out;
    }

    DurolithTest::TempHome home_;
    Zul::CommunicatorPtr communicator_;
    Durolith::ConnectionPtr connection_;
};

TEST_F(MapTest, PutReplacesFindsAndErases) {
    StringMap map(connection_, "db");
    map.put({"a", "1"});
    map.put({"b", "2"});
    map.put({"a", "3"});
    EXPECT_EQ(map.size(), 2u);

    auto it = map.find("a");
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->first, "a");
    EXPECT_EQ(it->second, "3");
    EXPECT_EQ(map.find("zzz"), map.end());

    // erase returns the number of records removed, so erasing an absent key gives 0 and is no
    // error.
    EXPECT_EQ(map.erase("a"), 1u);
    EXPECT_EQ(map.erase("a"), 0u);
    EXPECT_EQ(map.find("a"), map.end());
    EXPECT_EQ(contents(map), (std::vector<std::pair<std::string, std::string>>{{"b", "2"}}));
}

// Keys differing in their first byte, in length only, and by embedded zero
// bytes, written in scrambled order; also the empty key and empty values,
// which SQLite would turn into NULL if they were bound carelessly.
TEST_F(MapTest, IterationIsInAscendingByteOrderOfKeys) {
    using namespace std::string_literals;
    // Listed by hand in the expected order: a prefix precedes its extensions, and bytes compare as
    // unsigned. With signed comparison "\x80" and "\xff" would come before "a".
    const std::vector<std::string> sorted = {""s,   "\0"s, "\0\0"s, "\0a"s,  "a"s,    "a\0"s,     "a\0b"s,
                                             "ab"s, "b"s,  "\x7f"s, "\x80"s, "\xff"s, "\xff\xff"s};
    std::vector<std::string> scrambled = sorted;
    std::reverse(scrambled.begin(), scrambled.end());
    // Reversing alone would still be a regular order. Rotating the 13 keys by five makes "ab" the
    // first one written and puts the empty key in the middle.
    std::rotate(scrambled.begin(), scrambled.begin() + 5, scrambled.end());

    StringMap map(connection_, "db");
    // The empty key also gets the empty value, so one record covers both cases.
    for (const std::string& key : scrambled) map.put({key, key.empty() ? "" : "v" + key});

    std::vector<std::string> seen;
    for (const auto& [key, value] : map) {
        EXPECT_EQ(value, key.empty() ? "" : "v" + key);
        seen.push_back(key);
    }
    EXPECT_EQ(seen, sorted);
    EXPECT_EQ(map.size(), sorted.size());
}

TEST_F(MapTest, EmptyMapHasNoRecordsAndItsIteratorHelperRaisesNotFound) {
    StringMap map(connection_, "db");
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_EQ(map.size(), 0u);

    // Opening without creation works because the StringMap above already made the database.
    std::unique_ptr<Durolith::MapHelper> helper(Durolith::MapHelper::create(connection_, "db", false));
    // The two layers report emptiness differently: the map's begin() equals end(), while creating
    // the lower iterator throws.
    EXPECT_THROW(Durolith::IteratorHelper::create(*helper), Durolith::NotFoundException);

    // A database emptied by erase must behave like one that never held a record.
    map.put({"only", "x"});
    map.erase("only");
    EXPECT_THROW(Durolith::IteratorHelper::create(*helper), Durolith::NotFoundException);
}

TEST_F(MapTest, ReopeningTheEnvironmentSeesEarlierWrites) {
    {
        StringMap map(connection_, "db");
        map.put({"kept", "1"});
        map.put({"gone", "2"});
        map.put({"kept", "3"});
        map.erase("gone");
    }
    connection_ = nullptr;  // the last connection: the file is closed

    auto connection = Durolith::createConnection(DurolithTest::makeCommunicator(home_.path()), "env");
    // Passing false makes the test fail if the database itself did not survive, rather than
    // quietly creating a new one.
    StringMap map(connection, "db", false);
    EXPECT_EQ(contents(map), (std::vector<std::pair<std::string, std::string>>{{"kept", "3"}}));
}

TEST_F(MapTest, OneWriteStoresManyRecordsAndErasesOthersTogether) {
    {
        StringMap map(connection_, "db");
        map.put({"old-0", "x"});
        map.put({"old-1", "x"});
        map.put({"same", "before"});
        std::vector<std::pair<std::string, std::string>> puts;
        // Counting from 1000 gives every key four digits, so byte order matches numeric order and
        // "new-1000" comes first.
        for (int i = 0; i < 1000; ++i) puts.emplace_back("new-" + std::to_string(1000 + i), std::to_string(i));
        puts.emplace_back("same", "after");
        // "same" already exists and is replaced, while "never-there" does not and must not make
        // the write fail. That leaves 1000 new records plus "same", 1001 in all.
        map.write(puts, {"old-0", "old-1", "never-there"});
        EXPECT_EQ(map.size(), 1001u);
        map.write({}, {});  // nothing: a valid, empty transaction
    }
    connection_ = nullptr;

    auto connection = Durolith::createConnection(DurolithTest::makeCommunicator(home_.path()), "env");
    StringMap map(connection, "db", false);
    const auto all = contents(map);
    ASSERT_EQ(all.size(), 1001u);
    EXPECT_EQ(all.front(), (std::pair<std::string, std::string>{"new-1000", "0"}));
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"same", "after"}));
    EXPECT_EQ(map.find("old-0"), map.end());
}

TEST_F(MapTest, MissingDatabaseWithoutCreateDbIsRefusedWithItsNames) {
    try {
        StringMap map(connection_, "topics", false);
        FAIL() << "opened a database that does not exist";
    } catch (const Durolith::DatabaseException& ex) {
        // The quotes are part of the search, so the message must show each name quoted.
        EXPECT_NE(ex.message.find("\"env\""), std::string::npos) << ex.message;
        EXPECT_NE(ex.message.find("\"topics\""), std::string::npos) << ex.message;
    }
    // The refusal made nothing: still missing, and made by createDb true.
    EXPECT_THROW(StringMap(connection_, "topics", false), Durolith::DatabaseException);
    StringMap made(connection_, "topics", true);
    made.put({"k", "v"});
    StringMap opened(connection_, "topics", false);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(MapTest, IteratorsAreEqualAtEndOrOnByteEqualKeysAndCopiesAreIndependent) {
    StringMap map(connection_, "db");
    map.put({"a", "1"});
    map.put({"b", "2"});

    auto first = map.begin();
    auto other = map.begin();
    EXPECT_EQ(first, other);
    EXPECT_EQ(map.find("a"), first);

    // The copy must keep its own position: advancing first to "b" leaves it on "a".
    auto copy = first;
    ++first;
    EXPECT_NE(first, copy);
    EXPECT_EQ(copy->first, "a");
    EXPECT_EQ(first->first, "b");
    EXPECT_EQ(first, map.find("b"));

    // Post-increment returns the old position, "b". As that is the last record, first itself
    // becomes the end iterator, and dereferencing it below throws.
    auto previous = first++;
    EXPECT_EQ(previous->first, "b");
    EXPECT_EQ(first, map.end());
    EXPECT_NE(copy, map.end());
    EXPECT_NE(map.end(), copy);
    EXPECT_THROW(*first, Durolith::DatabaseException);
}

// More records and more bytes than one read batch holds, so iteration has to
// continue after the last key of each batch without losing or repeating one.
TEST_F(MapTest, IterationContinuesAcrossReadBatches) {
    std::unique_ptr<Durolith::MapHelper> helper(Durolith::MapHelper::create(connection_, "db", true));
    // The 250 large values alone make 5,000,000 bytes; the other 2250 records hold three bytes
    // each.
    const int records = 2500;
    for (int i = 0; i < records; ++i) {
        // High byte first, so byte order equals numeric order: 258 becomes {1, 2} and follows 255,
        // which is {0, 255}.
        Durolith::Key key = {static_cast<Zul::Byte>(i >> 8), static_cast<Zul::Byte>(i)};
        // Every tenth value is large enough that a batch ends on its byte
        // limit before its record limit.
        Durolith::Value value(i % 10 == 0 ? 20000 : 3, static_cast<Zul::Byte>(i));
        helper->put(key, value);
    }

    std::unique_ptr<Durolith::IteratorHelper> it(Durolith::IteratorHelper::create(*helper));
    int expected = 0;
    // A do-while fits because a newly created iterator already stands on the first record, and
    // next() returns false once none is left.
    do {
        const Durolith::Key* key = nullptr;
        const Durolith::Value* value = nullptr;
        it->get(key, value);
        ASSERT_EQ(*key, (Durolith::Key{static_cast<Zul::Byte>(expected >> 8), static_cast<Zul::Byte>(expected)}));
        ASSERT_EQ(value->size(), expected % 10 == 0 ? 20000u : 3u);
        // Both forms of get must give the same key object, so the addresses are compared, not the
        // bytes.
        ASSERT_EQ(it->get(), key);
        ++expected;
    } while (it->next());
    // Catches iteration that stops early, which the checks inside the loop would not notice.
    EXPECT_EQ(expected, records);
}

// Database names are table identifiers: quoting keeps names that look like
// SQL harmless, and each database keeps its own records.
TEST_F(MapTest, DatabasesOfOneEnvironmentAreSeparateWhateverTheirNames) {
    StringMap plain(connection_, "topics");
    // If the embedded quote were not escaped, it would end the identifier and the DROP TABLE text
    // would run against "topics", whose record is checked below.
    StringMap tricky(connection_, "x\" (key); DROP TABLE \"topics\"; --");
    StringMap spaced(connection_, "with space");
    plain.put({"k", "plain"});
    tricky.put({"k", "tricky"});
    spaced.put({"k", "spaced"});
    // The same key "k" is used in all three, so records leaking between databases would overwrite
    // each other and show here.
    EXPECT_EQ(plain.find("k")->second, "plain");
    EXPECT_EQ(tricky.find("k")->second, "tricky");
    EXPECT_EQ(spaced.find("k")->second, "spaced");
    EXPECT_EQ(plain.size(), 1u);
}

}  // namespace
