#pragma once

#include <ZulUtil/ZulUtilExport.h>

#include <string>
#include <string_view>

namespace ZulUtil {

// The text without leading and trailing blanks (spaces, tabs, carriage
// returns and line feeds).
inline std::string trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return std::string(text.substr(first, last - first + 1));
}

// Appends `prefix` and the byte's two lower-case hex digits:
//     appendHexByte(out, 0x1b, "\\x") appends the four characters \x1b.
inline void appendHexByte(std::string& out, unsigned char c, std::string_view prefix = {}) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += prefix;
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
}

// Appends a byte that may not stand as itself in a line of text (a control
// byte, for instance): a newline, carriage return and tab as \n, \r and
// \t, every other byte as `hexPrefix` and its two hex digits ("\\x" for
// log lines, "\\u00" for JSON strings).
inline void appendEscapedByte(std::string& out, unsigned char c, std::string_view hexPrefix) {
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            appendHexByte(out, c, hexPrefix);
    }
}

}  // namespace ZulUtil
