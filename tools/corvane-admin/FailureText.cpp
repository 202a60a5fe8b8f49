#include "FailureText.h"

#include <cstring>
#include <sstream>

namespace CorvaneAdmin {
namespace {

template <typename T>
const T* as(const Zul::LocalException& ex) {
    return dynamic_cast<const T*>(&ex);
}

// Text from elsewhere (an older server's report may span lines) on one line.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

std::string describeLocalFailure(const Zul::LocalException& ex) {
    if (as<Zul::ConnectionRefusedException>(ex)) return "connection refused";
    if (as<Zul::ConnectTimeoutException>(ex)) return "connection timed out";
    if (as<Zul::TimeoutException>(ex)) return "no answer in time";
    if (auto* lost = as<Zul::ConnectionLostException>(ex)) {
        // The runtime's own account, when it has one, says more (a plain
        // connection to a TLS port: use an ssl:// endpoint).
        if (lost->error == 0 && !lost->reason.empty()) return oneLine(lost->reason);
        if (lost->error == 0) return "the connection was closed by the peer";
        return std::string("connection lost: ") + std::strerror(lost->error);
    }
    if (auto* dns = as<Zul::DNSException>(ex)) return "cannot resolve host \"" + dns->host + "\"";
    if (auto* sys = as<Zul::SyscallException>(ex); sys && sys->error != 0) {
        return std::strerror(sys->error);
    }
    if (as<Zul::NoEndpointException>(ex)) return "the proxy has no endpoints";
    if (auto* parse = as<Zul::ProxyParseException>(ex)) return parse->str;
    if (auto* parse = as<Zul::EndpointParseException>(ex)) return parse->str;
    if (auto* parse = as<Zul::IdentityParseException>(ex)) return parse->str;
    // A failure that the server reported: its own text says what went wrong.
    if (auto* remote = as<Zul::UnknownException>(ex); remote && !remote->unknown.empty()) {
        return oneLine(remote->unknown);
    }
    return ex.message();
}

bool isReachFailure(const Zul::LocalException& ex) {
    return as<Zul::SocketException>(ex) || as<Zul::DNSException>(ex) || as<Zul::TimeoutException>(ex) ||
           as<Zul::NoEndpointException>(ex) || as<Zul::CloseConnectionException>(ex);
}

}  // namespace CorvaneAdmin
