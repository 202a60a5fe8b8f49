#include "runtime/Endpoint.h"

#include <Zul/LocalException.h>
#include <ZulUtil/StringUtil.h>

#include <charconv>
#include <sstream>

namespace ZulInternal {

namespace {

using ZulUtil::trim;

[[noreturn]] void fail(const std::string& text, const std::string& why) {
    throw Zul::EndpointParseException(__FILE__, __LINE__,
                                      why + " in endpoint `" + text +
                                          "' (expected tcp://HOST:PORT, ssl://HOST:PORT or udp://HOST:PORT, "
                                          "optionally followed by ?timeout=MS)");
}

int parseNumber(const std::string& text, const std::string& digits, const char* what, long min, long max) {
    long v = 0;
    const char* b = digits.data();
    const char* e = b + digits.size();
    auto [p, ec] = std::from_chars(b, e, v);
    if (digits.empty() || ec != std::errc() || p != e || v < min || v > max) {
        fail(text, std::string("invalid ") + what + " `" + digits + "'");
    }
    return static_cast<int>(v);
}

}  // namespace

std::string Endpoint::address() const {
    std::ostringstream out;
    // A colon in the host means an IPv6 address, and the brackets keep it apart from the port:
    // "::1" with port 80 becomes "[::1]:80".
    if (host.find(':') != std::string::npos) {
        out << '[' << host << ']';
    } else {
        out << host;
    }
    out << ':' << port;
    return out.str();
}

std::string Endpoint::toString() const {
    std::string s = transportName() + "://" + address();
    // Zero is a timeout that was given and is written out; only a negative value means none.
    if (timeoutMs >= 0) s += "?timeout=" + std::to_string(timeoutMs);
    return s;
}

Endpoint parseEndpoint(const std::string& raw) {
    const std::string text = trim(raw);
    Endpoint ep;
    std::string rest;
    if (text.rfind("tcp://", 0) == 0) {
        ep.transport = Endpoint::Transport::Tcp;
        rest = text.substr(6);
    } else if (text.rfind("ssl://", 0) == 0) {
        ep.transport = Endpoint::Transport::Ssl;
        rest = text.substr(6);
    } else if (text.rfind("udp://", 0) == 0) {
        ep.transport = Endpoint::Transport::Udp;
        rest = text.substr(6);
    } else {
        fail(text, "unknown transport");
    }

    std::string query;
    // The option is cut off first so that the colon searches below see only host and port.
    // "h:80?timeout=5" leaves "h:80" in rest and "timeout=5" in query.
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) fail(text, "missing `]' after the IPv6 address");
        ep.host = rest.substr(1, close - 1);
        // In "[::1]:80" the closing bracket is at index 4, so the colon must be at 5 and the port
        // starts at 6.
        if (close + 1 >= rest.size() || rest[close + 1] != ':') fail(text, "missing `:PORT'");
        portText = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) fail(text, "missing `:PORT'");
        ep.host = rest.substr(0, colon);
        // The last colon was taken as the separator, so "::1:80" leaves the host "::1", whose
        // remaining colons show that the brackets are missing.
        if (ep.host.find(':') != std::string::npos) {
            fail(text, "an IPv6 address must be written in brackets");
        }
        portText = rest.substr(colon + 1);
    }
    if (ep.host.empty()) fail(text, "missing host");
    // A comma can get here only when this function is called directly, since parseEndpoints has
    // already split at commas.
    for (char c : ep.host) {
        if (c == ' ' || c == '/' || c == '@' || c == ',' || c == '[' || c == ']') {
            fail(text, "invalid character in host");
        }
    }
    ep.port = parseNumber(text, portText, "port", 0, 65535);

    // The second test catches a bare trailing question mark: its query is empty, and it is refused
    // as an unknown option instead of being ignored.
    if (!query.empty() || text.find('?') != std::string::npos) {
        if (query.rfind("timeout=", 0) != 0) fail(text, "unknown option `" + query + "'");
        ep.timeoutMs = parseNumber(text, query.substr(8), "timeout", 0, 0x7fffffff);
    }
    return ep;
}

EndpointSeq parseEndpoints(const std::string& text) {
    EndpointSeq result;
    if (trim(text).empty()) return result;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (trim(part).empty()) fail(text, "empty entry in the endpoint list");
        result.push_back(parseEndpoint(part));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return result;
}

std::string endpointsToString(const EndpointSeq& endpoints) {
    std::string s;
    for (const auto& ep : endpoints) {
        if (!s.empty()) s += ", ";
        s += ep.toString();
    }
    return s;
}

}  // namespace ZulInternal
