/*
 * Checks how single bytes are turned into readable escapes and into plain hex digits.
 */
#include <ZulUtil/StringUtil.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StringUtilTest, EscapesABytePerPrefixNamingOnlyLineBreaksAndTabs) {
    struct Case {
        unsigned char byte;
        const char* prefix;
        const char* escaped;
    };
    // Line breaks and tabs take their short names whatever the prefix; other bytes get the prefix
    // and two lowercase hex digits.
    const std::vector<Case> cases = {
        {'\n', "\\x", "\\n"},       {'\r', "\\u00", "\\r"}, {'\t', "\\x", "\\t"},       {0x00, "\\x", "\\x00"},
        {0x1b, "\\u00", "\\u001b"}, {0x7f, "\\x", "\\x7f"}, {0xff, "\\u00", "\\u00ff"}, {0xa0, "\\x", "\\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        // The leading character shows that the function appends and does not overwrite.
        std::string out = "<";
        ZulUtil::appendEscapedByte(out, c.byte, c.prefix);
        EXPECT_EQ(out, std::string("<") + c.escaped);
    }
    std::string hex;
    for (unsigned char b : {0x00, 0x0f, 0xf0, 0xff}) ZulUtil::appendHexByte(hex, b);
    EXPECT_EQ(hex, "000ff0ff");
}

}  // namespace
