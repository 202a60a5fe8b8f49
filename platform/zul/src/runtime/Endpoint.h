#pragma once

#include <compare>
#include <string>
#include <vector>

namespace ZulInternal {

// One address a proxy can reach its object at, or an adapter listens on:
// "tcp://HOST:PORT", "ssl://HOST:PORT" (TCP under TLS) or "udp://HOST:PORT",
// IPv6 hosts in brackets, optional "?timeout=MS". A value type; safe to
// copy between threads.
struct Endpoint {
    enum class Transport : unsigned char { Tcp = 0, Udp = 1, Ssl = 2 };

    Transport transport = Transport::Tcp;
    std::string host;    // a host name or a numeric address, without brackets
    int port = 0;        // 0: chosen by the system when listening
    int timeoutMs = -1;  // -1: none

    bool isDatagram() const noexcept { return transport == Transport::Udp; }
    bool isSecure() const noexcept { return transport == Transport::Ssl; }
    std::string transportName() const { return isDatagram() ? "udp" : isSecure() ? "ssl" : "tcp"; }

    // The text form that parseEndpoint reads back.
    std::string toString() const;
    // "HOST:PORT" (IPv6 in brackets), for log lines and connection keys.
    std::string address() const;

    auto operator<=>(const Endpoint&) const = default;
    bool operator==(const Endpoint&) const = default;
};
using EndpointSeq = std::vector<Endpoint>;

// Parses one endpoint; raises Zul::EndpointParseException naming the
// problem and the text.
Endpoint parseEndpoint(const std::string& text);

// Parses a comma-separated list (blanks around the commas are allowed). An
// empty or blank text gives no endpoints.
EndpointSeq parseEndpoints(const std::string& text);

// The list as text, ", " between endpoints.
std::string endpointsToString(const EndpointSeq& endpoints);

}  // namespace ZulInternal
