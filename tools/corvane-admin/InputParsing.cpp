#include "InputParsing.h"

#include <ZulUtil/StringUtil.h>

#include <cctype>

#include "AdminError.h"

namespace CorvaneAdmin {
namespace {

using ZulUtil::trim;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TopicReference parseTopicReference(const std::string& text) {
    TopicReference ref;
    auto at = text.find('@');
    if (at == std::string::npos) {
        ref.name = text;
        if (ref.name.empty()) throw UsageError("empty topic name");
        return ref;
    }
    std::string left = trim(text.substr(0, at));
    std::string right = trim(text.substr(at + 1));
    if (left.empty()) throw UsageError("no topic name before '@' in \"" + text + "\"");
    if (right.empty()) {
        throw UsageError("nothing after '@' in \"" + text + "\": give a topic manager proxy or an endpoint list");
    }
    if (startsWith(right, "tcp://") || startsWith(right, "udp://")) {
        ref.kind = TopicReference::Kind::Proxy;
        ref.proxyText = left + " @ " + right;
    } else {
        ref.kind = TopicReference::Kind::OfManager;
        ref.name = left;
        ref.proxyText = right;
    }
    return ref;
}

Zul::ByteSeq parseHex(const std::string& text) {
    Zul::ByteSeq out;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) i += 2;
    int high = -1;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t') {
            if (high >= 0) {
                throw UsageError("bad hex data: lone digit before position " + std::to_string(i + 1));
            }
            continue;
        }
        int v = hexValue(c);
        if (v < 0) {
            throw UsageError("bad hex data: '" + std::string(1, c) + "' at position " + std::to_string(i + 1) +
                             " is not a hex digit");
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<Zul::Byte>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw UsageError("bad hex data: odd number of hex digits");
    return out;
}

std::pair<std::string, std::string> parseContextEntry(const std::string& text) {
    auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw UsageError("context entry \"" + text + "\" is not KEY=VALUE");
    }
    if (eq == 0) throw UsageError("context entry \"" + text + "\" has an empty key");
    // The first '=' separates, so "a=b=c" gives the key "a" and the value "b=c".
    return {text.substr(0, eq), text.substr(eq + 1)};
}

std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            ++i;
        } else if (c == '\'') {
            auto end = line.find('\'', i + 1);
            if (end == std::string::npos) throw UsageError("unterminated ' quote");
            word.append(line, i + 1, end - i - 1);
            inWord = true;
            i = end + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    ++i;
                }
                word += line[i++];
            }
            if (!closed) throw UsageError("unterminated \" quote");
            inWord = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[i + 1];
            inWord = true;
            i += 2;
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::string endpointsOf(const std::string& proxyText) {
    auto at = proxyText.find('@');
    if (at == std::string::npos) return trim(proxyText);
    return trim(proxyText.substr(at + 1));
}

}  // namespace CorvaneAdmin
