/*
 * Turns names and exceptions into text for log lines. escapeText rewrites a string byte by byte
 * and quoteName puts its result in quotes, while describeFailure escapes nothing and leaves line
 * breaks to Zul::oneLine.
 */
#include "LogText.h"

#include <Zul/Logger.h>

namespace Corvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the high half of the byte first: 0x1b gives 1 and b, so \x1b.
void appendHex(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
}

// The parameter must be unsigned: as a signed char, a UTF-8 byte such as 0xc3 would be negative,
// pass for a control byte and be escaped.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string quoteName(std::string_view name) { return '"' + escapeText(name) + '"'; }

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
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
                if (isControl(c)) {
                    appendHex(out, c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string describeFailure(const ZulUtil::Exception& ex, bool withLocation) {
    std::string text = ex.message();
    // A null or empty file name gives no prefix, even when the location is wanted.
    if (withLocation && ex.file() != nullptr && *ex.file() != '\0') {
        text = std::string(ex.file()) + ":" + std::to_string(ex.line()) + ": " + text;
    }
    return Zul::oneLine(text);
}

}  // namespace Corvane
