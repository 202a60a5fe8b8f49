#include "FailureText.h"

#include <cstring>
#include <sstream>

namespace CorvaneAdmin {
namespace {

template <typename T>
const T* as(const Zul::LocalException& ex) {
    return dynamic_cast<const T*>(&ex);
}

// The exception's own text ("file:line: Zul::Kind details") without the
// location.
std::string withoutLocation(const Zul::LocalException& ex) {
    std::string text = ex.toString();
    if (ex.file() != nullptr) {
        std::string prefix = std::string(ex.file()) + ":" + std::to_string(ex.line()) + ": ";
        if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    }
    return text;
}

}  // namespace

std::string describeLocalFailure(const Zul::LocalException& ex) {
    if (as<Zul::ConnectionRefusedException>(ex)) return "connection refused";
    if (as<Zul::ConnectTimeoutException>(ex)) return "connection timed out";
    if (as<Zul::TimeoutException>(ex)) return "no answer in time";
    if (auto* lost = as<Zul::ConnectionLostException>(ex)) {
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
    return withoutLocation(ex);
}

bool isReachFailure(const Zul::LocalException& ex) {
    return as<Zul::SocketException>(ex) || as<Zul::DNSException>(ex) ||
           as<Zul::TimeoutException>(ex) || as<Zul::NoEndpointException>(ex) ||
           as<Zul::CloseConnectionException>(ex);
}

}  // namespace CorvaneAdmin
