/*
 * Converts identities to text and back, in the form category/name. Writing escapes each part
 * separately, so the one bare slash in the text is the separator. Parsing walks the text once,
 * collecting unescaped bytes in a buffer that becomes the category at a bare slash and the name at
 * the end. Malformed text raises IdentityParseException. The two directions must agree on the
 * escapes, or written identities would not read back.
 */
#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <ZulUtil/StringUtil.h>

#include <ostream>
#include <string_view>

namespace Zul {

namespace {

// The bytes that stand for themselves in identity text; everything else is
// escaped so the text never holds blanks or the proxy syntax's separators.
bool isPlain(unsigned char c) {
    // ASCII ranges only, whatever the locale; bytes from 0x80 up get escaped.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '+':
        case '=':
        case ':':
        case '!':
        case '$':
        case '*':
        case '(':
        case ')':
        case '^':
            return true;
        default:
            return false;
    }
}

void appendEscaped(std::string& out, std::string_view part) {
    for (char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (isPlain(c)) {
            out += ch;
        } else if (c == '/' || c == '\\') {
            // isPlain must keep rejecting these two, or they would go out bare and be parsed as
            // syntax.
            out += '\\';
            out += ch;
        } else {
            ZulUtil::appendHexByte(out, c, "\\x");
        }
    }
}

// Returns -1 for a non-digit, which the caller must test before shifting.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void parseError(const std::string& text, std::size_t pos, const std::string& what) {
    throw IdentityParseException(__FILE__, __LINE__,
                                 what + " at position " + std::to_string(pos) + " in identity `" + text +
                                     "'; write '/' and '\\' inside a name or category as \\/ and "
                                     "\\\\, other bytes as \\xHH");
}

}  // namespace

// Without a slash the category stays empty; empty text gives an empty identity, not an error.
Identity stringToIdentity(const std::string& text) {
    Identity id;
    std::string part;
    bool haveSlash = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/') {
            if (haveSlash) parseError(text, i, "second unescaped '/'");
            haveSlash = true;
            id.category = std::move(part);
            // A moved-from string has unspecified content, so it is emptied before the name
            // collects in it.
            part.clear();
        } else if (c == '\\') {
            if (i + 1 >= text.size()) parseError(text, i, "truncated escape");
            const char e = text[i + 1];
            if (e == '/' || e == '\\') {
                part += e;
                ++i;
            } else if (e == 'x') {
                if (i + 3 >= text.size()) parseError(text, i, "truncated escape");
                const int hi = hexValue(text[i + 2]);
                const int lo = hexValue(text[i + 3]);
                if (hi < 0 || lo < 0) parseError(text, i, "bad hexadecimal escape");
                // For \x2F, hi is 2 and lo is 15, giving 47, a slash that is data and not a
                // separator.
                part += static_cast<char>((hi << 4) | lo);
                i += 3;
            } else {
                parseError(text, i, "unknown escape");
            }
        } else {
            // More lenient than the writer: a raw blank is accepted here.
            part += c;
        }
    }
    id.name = std::move(part);
    return id;
}

std::string identityToString(const Identity& id) {
    std::string out;
    out.reserve(id.category.size() + id.name.size() + 1);
    // An empty category drops the slash too, so the name stands alone.
    if (!id.category.empty()) {
        appendEscaped(out, id.category);
        out += '/';
    }
    appendEscaped(out, id.name);
    return out;
}

std::ostream& operator<<(std::ostream& out, const Identity& id) { return out << identityToString(id); }

}  // namespace Zul
