/*
 * Renders one received event as a line of text or as a JSON object, without a line end. Both forms
 * try the payload in the same order: first as a single marshalled string, then as printable raw
 * bytes; text falls back on hex, while JSON carries the hex in any case. utf8SequenceLength
 * decides which bytes above ASCII count as text, so the printability test and the escaping for
 * text and for JSON agree on them.
 */
#include "EventFormatter.h"

#include <Zul/LocalException.h>
#include <Zul/Stream.h>
#include <ZulUtil/StringUtil.h>

#include <cstdio>
#include <ctime>
#include <sstream>

namespace CorvaneAdmin {
namespace {

// Length of the well-formed UTF-8 sequence of more than one byte that starts
// at s[i], or 0.
std::size_t utf8SequenceLength(const std::string& s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong two-byte forms, F5 and above only values beyond Unicode,
    // and 80 to BF are continuation bytes; all of these end in the 0 below.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Tested before any continuation byte is read, so a sequence cut off by the end of the string
    // is not read past it.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC,
        // and the result is 3.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not text.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// For context keys and values in text lines: printable text stays as it
// is, every other byte becomes \xHH.
std::string escapeForText(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += s[i++];
        } else if (std::size_t n = c >= 0x80 ? utf8SequenceLength(s, i) : 0; n > 0) {
            out.append(s, i, n);
            i += n;
        } else {
            // Control characters end up here too, a tab as \x09, so a line break in a context
            // value cannot split the event's line.
            ZulUtil::appendHexByte(out, c, "\\x");
            ++i;
        }
    }
    return out;
}

// Escapes just quotes and backslashes, so callers first check with isPrintable that the text holds
// no control characters.
std::string quoteForText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::optional<std::string> decodeStringParameter(const Zul::ByteSeq& data) {
    if (data.empty()) return std::nullopt;
    try {
        Zul::InputStream in(nullptr, data);
        std::string value = in.readString();
        // Leftover bytes mean that the payload is not one string alone, even if its start could be
        // read as one.
        if (in.remaining() != 0) return std::nullopt;
        return value;
    } catch (const Zul::LocalException&) {
        // Failing to decode is an ordinary answer here, since a payload may hold parameters of any
        // type.
        return std::nullopt;
    }
}

// An empty string counts as printable, so callers that treat it differently must test for it
// themselves.
bool isPrintable(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
        } else if (std::size_t n = c >= 0x80 ? utf8SequenceLength(bytes, i) : 0; n > 0) {
            i += n;
        } else {
            return false;
        }
    }
    return true;
}

std::string toHex(const Zul::ByteSeq& data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (Zul::Byte b : data) ZulUtil::appendHexByte(out, b);
    return out;
}

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Must come before the printable range, which includes both of these characters.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += text[i++];
        } else if (c >= 0x20 && c < 0x7F) {
            out += text[i++];
        } else if (std::size_t n = c >= 0x80 ? utf8SequenceLength(text, i) : 0; n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            // Control characters, and bytes that are not part of UTF-8,
            // which JSON text cannot carry: written as \u00XX of the byte
            // value, so nothing is dropped ("hex" keeps the exact bytes).
            ZulUtil::appendEscapedByte(out, c, "\\u00");
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string formatLocalTime(std::chrono::system_clock::time_point time) {
    auto seconds = std::chrono::system_clock::to_time_t(time);
    // A time_t carries no fraction here, so the milliseconds come from the time point itself; 42
    // of them print as .042.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis.count()));
    return buf;
}

std::string EventFormatter::format(const ReceivedEvent& event) const {
    return style_ == Style::Json ? formatJson(event) : formatText(event);
}

std::string EventFormatter::formatText(const ReceivedEvent& event) const {
    std::ostringstream out;
    out << formatLocalTime(event.time) << ' ' << escapeForText(event.operation) << ' '
        << Zul::operationModeToString(event.mode) << " {";
    bool first = true;
    for (const auto& [key, value] : event.context) {
        if (!first) out << ", ";
        first = false;
        out << escapeForText(key) << '=' << escapeForText(value);
    }
    out << "} ";
    std::string raw(event.data.begin(), event.data.end());
    // Empty data is handled first because isPrintable accepts it, and it would otherwise show as
    // an empty text.
    if (event.data.empty()) {
        out << '-';
    } else if (auto s = decodeStringParameter(event.data); s && isPrintable(*s)) {
        out << "string " << quoteForText(*s);
    } else if (isPrintable(raw)) {
        out << "text " << quoteForText(raw);
    } else {
        out << "hex " << toHex(event.data);
    }
    return out.str();
}

std::string EventFormatter::formatJson(const ReceivedEvent& event) const {
    std::ostringstream out;
    out << "{\"time\":" << jsonQuote(formatLocalTime(event.time)) << ",\"operation\":" << jsonQuote(event.operation)
        << ",\"mode\":" << jsonQuote(Zul::operationModeToString(event.mode)) << ",\"context\":{";
    bool first = true;
    for (const auto& [key, value] : event.context) {
        if (!first) out << ',';
        first = false;
        out << jsonQuote(key) << ':' << jsonQuote(value);
    }
    // The size and the hex are written for each event, so a reader can rely on the exact bytes. At
    // most one of "string" and "text" follows as a readable extra, and neither does when the
    // payload is empty or not printable.
    out << "},\"size\":" << event.data.size() << ",\"hex\":\"" << toHex(event.data) << '"';
    std::string raw(event.data.begin(), event.data.end());
    if (auto s = decodeStringParameter(event.data); s && isPrintable(*s)) {
        out << ",\"string\":" << jsonQuote(*s);
    } else if (!raw.empty() && isPrintable(raw)) {
        out << ",\"text\":" << jsonQuote(raw);
    }
    out << '}';
    return out.str();
}

}  // namespace CorvaneAdmin
