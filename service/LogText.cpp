/*
 * Turns names, values and exception messages into text that keeps to one log line, escaping byte
 * by byte or joining the finished message.
 */
#include "LogText.h"

#include <Zul/Logger.h>
#include <ZulUtil/StringUtil.h>

namespace Corvane {

namespace {

// The unsigned parameter keeps UTF-8 bytes such as 0xC3 out of the range; as negative signed chars
// they would count as below 0x20.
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
            default:
                if (isControl(c)) {
                    ZulUtil::appendEscapedByte(out, c, "\\x");
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string describeFailure(const ZulUtil::Exception& ex, bool withLocation) {
    std::string text = ex.message();
    if (withLocation && ex.file() != nullptr && *ex.file() != '\0') {
        text = std::string(ex.file()) + ":" + std::to_string(ex.line()) + ": " + text;
    }
    // Joined last, so that a line break in the file path is covered too.
    return Zul::oneLine(text);
}

}  // namespace Corvane
