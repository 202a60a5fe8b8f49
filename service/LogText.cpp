#include "LogText.h"

namespace Corvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string quoteName(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char ch : name) {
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
    out += '"';
    return out;
}

std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        if (ch == '\n' || ch == '\r') {
            // The break and the blanks around it become one separator; a
            // break at either end of the text is dropped.
            while (!out.empty() && isBlank(out.back())) out.pop_back();
            while (i < text.size() && (text[i] == '\n' || text[i] == '\r' || isBlank(text[i]))) {
                ++i;
            }
            if (!out.empty() && i < text.size()) out += "; ";
            continue;
        }
        const auto c = static_cast<unsigned char>(ch);
        if (isControl(c) && ch != '\t') {
            appendHex(out, c);
        } else {
            out += ch;
        }
        ++i;
    }
    return out;
}

std::string describeFailure(const ZulUtil::Exception& ex, bool withLocation) {
    std::string text = ex.toString();
    if (!withLocation && ex.file() != nullptr && *ex.file() != '\0') {
        std::string prefix = std::string(ex.file()) + ":" + std::to_string(ex.line()) + ": ";
        if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    }
    return oneLine(text);
}

}  // namespace Corvane
