#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Zul::Identity;

TEST(IdentityTest, AwkwardIdentitiesRoundTripThroughTheirText) {
    // Strings with a null byte get an explicit length, as a bare literal would stop there. "%20"
    // is ordinary text here and must come back unchanged.
    const Identity cases[] = {
        {"", ""},
        {"name", ""},
        {"", "category"},
        {"TopicManager", "Corvane"},
        {"a/b", "c/d"},
        {"/", "/"},
        {"\\", "\\\\"},
        {"back\\slash/and/slash", ""},
        {"with blank", "tab\there"},
        {"@#;,", "\"quoted\" 'single'"},
        {std::string("nul\0byte", 8), std::string("\x01\x7f", 2)},
        {"\xff\x80", "caf\xc3\xa9"},
        {"line\nbreak\r", "x"},
        {"-_.~+=:!$*()^", "AZaz09"},
        {"%20", "\\x41"},
    };
    for (const Identity& id : cases) {
        const std::string text = Zul::identityToString(id);
        SCOPED_TRACE("text: " + text);
        EXPECT_EQ(Zul::stringToIdentity(text), id);
        // The text can stand inside proxy text unquoted.
        EXPECT_EQ(text.find_first_of(" \t\n\r@#;,\"'"), std::string::npos);
        std::ostringstream out;
        out << id;
        EXPECT_EQ(out.str(), text);
    }
}

TEST(IdentityTest, WritesTheDocumentedForm) {
    struct Case {
        Identity id;
        std::string text;
    };
    // The slash is written only when there is a category, so an empty name leaves it at the end:
    // cat/. A blank, an @ and the byte 0xe9 become \x and two hex digits.
    const Case cases[] = {
        {{"TopicManager", "Corvane"}, "Corvane/TopicManager"},
        {{"name", ""}, "name"},
        {{"", "cat"}, "cat/"},
        {{"a/b", ""}, "a\\/b"},
        {{"a\\b", ""}, "a\\\\b"},
        {{"a b", ""}, "a\\x20b"},
        {{"\xe9", "@"}, "\\x40/\\xe9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zul::identityToString(c.id), c.text);
    }
    // Hex digits may be written in either case.
    EXPECT_EQ(Zul::stringToIdentity("\\x4A\\x4a"), (Identity{"JJ", ""}));
}

TEST(IdentityTest, MalformedTextIsRejectedWithItsPosition) {
    struct Case {
        std::string text;
        std::string reasonPart;
    };
    const Case cases[] = {
        {"a/b/c", "second unescaped '/' at position 3"},     {"//", "second unescaped '/' at position 1"},
        {"abc\\", "truncated escape at position 3"},         {"a\\x4", "truncated escape at position 1"},
        {"a\\x", "truncated escape at position 1"},          {"\\xg0", "bad hexadecimal escape at position 0"},
        {"ab\\x0z", "bad hexadecimal escape at position 2"}, {"a\\n", "unknown escape at position 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Zul::stringToIdentity(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const Zul::IdentityParseException& ex) {
            EXPECT_NE(ex.str.find(c.reasonPart), std::string::npos) << ex.str;
        }
    }
}

}  // namespace
