// The parsing and formatting of corvane-admin, without a service.

#include <Zul/Stream.h>
#include <gtest/gtest.h>

#include "AdminError.h"
#include "EventFormatter.h"
#include "InputParsing.h"

using namespace CorvaneAdmin;

namespace {

// The bytes of one string parameter: its size, then its characters. "ab" gives 02 61 62.
Zul::ByteSeq encoded(const std::string& s) {
    Zul::OutputStream out;
    out.writeString(s);
    return out.finished();
}

// The characters alone, with no size in front, for data that is not an encoded string.
Zul::ByteSeq bytes(const std::string& s) { return Zul::ByteSeq(s.begin(), s.end()); }

// The operation and mode are fixed, so the expected texts below can all start with "tick
// Idempotent". The time is left as the type sets it.
ReceivedEvent event(Zul::ByteSeq data, Zul::Context context = {}) {
    ReceivedEvent e;
    e.operation = "tick";
    e.mode = Zul::OperationMode::Idempotent;
    e.context = std::move(context);
    e.data = std::move(data);
    return e;
}

// The text line after its timestamp.
std::string textTail(const ReceivedEvent& e) {
    std::string line = EventFormatter(EventFormatter::Style::Text).format(e);
    // The timestamp varies, so its length is taken from formatting the same time again; the 1 is
    // the space after it.
    return line.substr(formatLocalTime(e.time).size() + 1);
}

}  // namespace

TEST(TopicReferenceTest, SpellingsOfTheDownstreamTopic) {
    // In these cases the text after the first "@" decides: an endpoint makes the whole a proxy, a
    // further identity with its own "@" names a manager, and no "@" at all means a local topic.
    struct Case {
        std::string text;
        TopicReference::Kind kind;
        std::string name;
        std::string proxy;
    } cases[] = {
        {"weather", TopicReference::Kind::Local, "weather", ""},
        {"weather@Other/TopicManager @ tcp://10.0.0.2:10000", TopicReference::Kind::OfManager, "weather",
         "Other/TopicManager @ tcp://10.0.0.2:10000"},
        {"weather @ tcp://10.0.0.2:10000", TopicReference::Kind::Proxy, "", "weather @ tcp://10.0.0.2:10000"},
        {"weather@udp://[::1]:4000", TopicReference::Kind::Proxy, "", "weather @ udp://[::1]:4000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ref = parseTopicReference(c.text);
        EXPECT_EQ(ref.kind, c.kind);
        EXPECT_EQ(ref.name, c.name);
        // A proxy comes back with a space on either side of the "@", even when it was typed
        // without them, and its name is left empty.
        EXPECT_EQ(ref.proxyText, c.proxy);
    }
    // A missing name is refused as well as a missing right side, also when that side is just
    // blanks.
    for (const char* bad : {"", "@tcp://1.2.3.4:5", "weather@", "weather @  "}) {
        EXPECT_THROW(parseTopicReference(bad), UsageError) << bad;
    }
}

TEST(InputParsingTest, HexAcceptsPairsAndRejectsTheRest) {
    EXPECT_EQ(parseHex("0aff10"), (Zul::ByteSeq{0x0a, 0xff, 0x10}));
    // A leading 0x, capitals and spaces between pairs are accepted.
    EXPECT_EQ(parseHex("0x0A FF 10"), (Zul::ByteSeq{0x0a, 0xff, 0x10}));
    EXPECT_EQ(parseHex(""), Zul::ByteSeq{});
    // These are an odd number of digits, a character that is no digit, and a space that splits a
    // pair.
    for (const char* bad : {"abc", "0g", "a bc", "zz"}) {
        EXPECT_THROW(parseHex(bad), UsageError) << bad;
    }
    try {
        parseHex("00 1x");
        FAIL();
    } catch (const UsageError& ex) {
        // Positions count from 1 and include spaces: in "00 1x" the x is the fifth character.
        EXPECT_STREQ(ex.what(), "bad hex data: 'x' at position 5 is not a hex digit");
    }
}

TEST(InputParsingTest, ContextEntries) {
    EXPECT_EQ(parseContextEntry("cost=5"), std::make_pair(std::string("cost"), std::string("5")));
    EXPECT_EQ(parseContextEntry("k="), std::make_pair(std::string("k"), std::string()));
    // The first "=" divides the entry, so later ones belong to the value. The value may be empty,
    // the key may not.
    EXPECT_EQ(parseContextEntry("k=a=b"), std::make_pair(std::string("k"), std::string("a=b")));
    EXPECT_THROW(parseContextEntry("novalue"), UsageError);
    EXPECT_THROW(parseContextEntry("=v"), UsageError);
}

TEST(InputParsingTest, PromptLinesSplitLikeAShell) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(splitCommandLine("  create a   b "), (Words{"create", "a", "b"}));
    EXPECT_EQ(splitCommandLine("link a 'b @ tcp://h:1' 5"), (Words{"link", "a", "b @ tcp://h:1", "5"}));
    EXPECT_EQ(splitCommandLine(R"(publish t op --data "say \"hi\"")"),
              (Words{"publish", "t", "op", "--data", "say \"hi\""}));
    // A backslash keeps the space inside the word, and a pair of quotes with nothing between them
    // still makes a word, an empty one.
    EXPECT_EQ(splitCommandLine(R"(a\ b '' c)"), (Words{"a b", "", "c"}));
    EXPECT_EQ(splitCommandLine(""), Words{});
    // A quote left open is an error and does not run to the end of the line.
    EXPECT_THROW(splitCommandLine("create 'a"), UsageError);
    EXPECT_THROW(splitCommandLine("create \"a"), UsageError);
}

TEST(EventFormatterTest, TextShowsDataAsStringTextOrHex) {
    // The cases show the order of choice: exactly one valid encoded string first, then printable
    // text, and hex for the rest. Encoded "ab" with 01 behind it has size 2 but three bytes
    // following, so it is shown as hex.
    struct Case {
        Zul::ByteSeq data;
        std::string tail;
    } cases[] = {
        {{}, "tick Idempotent {} -"},
        {encoded("12:00:01"), "tick Idempotent {} string \"12:00:01\""},
        {encoded("say \"hi\""), "tick Idempotent {} string \"say \\\"hi\\\"\""},
        {encoded("caf\xc3\xa9"), "tick Idempotent {} string \"caf\xc3\xa9\""},
        // Not one encoded string, but printable bytes.
        {bytes("hello"), "tick Idempotent {} text \"hello\""},
        // A string followed by more bytes is not one string parameter.
        {[] {
             auto b = encoded("ab");
             b.push_back(0x01);
             return b;
         }(),
         "tick Idempotent {} hex 0261620"
         "1"},
        {{0x00, 0xff, 0x10}, "tick Idempotent {} hex 00ff10"},
        // Invalid UTF-8 inside an encoded string.
        {encoded("\xc3("), "tick Idempotent {} hex 02c328"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(textTail(event(c.data)), c.tail);
    }
}

TEST(EventFormatterTest, TextEscapesContextBytes) {
    auto e = event({}, {{"cost", "5"}, {"note", "a\nb"}});
    // The newline in a context value appears as \x0a, which keeps an event on one line.
    EXPECT_EQ(textTail(e), "tick Idempotent {cost=5, note=a\\x0ab} -");
}

TEST(EventFormatterTest, JsonCarriesEveryFieldAndEscapes) {
    auto e = event(encoded("x\"y"), {{"k\"", "v\n\x01"}});
    std::string line = EventFormatter(EventFormatter::Style::Json).format(e);
    EXPECT_EQ(line, "{\"time\":\"" + formatLocalTime(e.time) +
                        "\",\"operation\":\"tick\",\"mode\":\"Idempotent\","
                        "\"context\":{\"k\\\"\":\"v\\n\\u0001\"},"
                        "\"size\":4,\"hex\":\"03782279\",\"string\":\"x\\\"y\"}");

    std::string raw = EventFormatter(EventFormatter::Style::Json).format(event({0xff, 0x41}));
    // The closing brace right after the hex shows that data which is no string has no "string"
    // field at all.
    EXPECT_NE(raw.find("\"size\":2,\"hex\":\"ff41\"}"), std::string::npos) << raw;
}

TEST(EventFormatterTest, StringParameterNeedsExactlyOneWholeString) {
    // An encoded empty string is a valid result, distinct from the missing value returned for no
    // data at all.
    EXPECT_EQ(decodeStringParameter(encoded("")), std::string());
    EXPECT_FALSE(decodeStringParameter({}));
    EXPECT_FALSE(decodeStringParameter({0x05, 'a', 'b'}));  // size beyond the data
    EXPECT_FALSE(decodeStringParameter({0xff, 0x01}));      // truncated long size
}
