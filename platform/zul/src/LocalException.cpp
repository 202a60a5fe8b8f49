#include <Zul/LocalException.h>

#include <cstring>
#include <ostream>

namespace Zul {

namespace {
// "Connection refused (errno 111)"; nothing for 0, which only a closed
// connection carries (its reason says so).
void printErrno(std::ostream& out, int error) {
    if (error == 0) return;
    char buf[256];
    out << "\nerror: " << strerror_r(error, buf, sizeof buf) << " (errno " << error << ")";
}
}  // namespace

std::string LocalException::zul_name() const { return "Zul::LocalException"; }
std::unique_ptr<ZulUtil::Exception> LocalException::clone() const {
    return std::make_unique<LocalException>(*this);
}
void LocalException::raise() const { throw *this; }
std::unique_ptr<LocalException> LocalException::cloneLocal() const {
    return std::unique_ptr<LocalException>(static_cast<LocalException*>(clone().release()));
}

std::string UnknownException::zul_name() const { return "Zul::UnknownException"; }
void UnknownException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nunknown: " << unknown;
}
std::string UnknownLocalException::zul_name() const { return "Zul::UnknownLocalException"; }
std::string UnknownUserException::zul_name() const { return "Zul::UnknownUserException"; }
std::string RequestFailedException::zul_name() const { return "Zul::RequestFailedException"; }
void RequestFailedException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nid: " << id;
    out << "\nfacet: " << facet;
    out << "\noperation: " << operation;
}
std::string ObjectNotExistException::zul_name() const { return "Zul::ObjectNotExistException"; }
std::string FacetNotExistException::zul_name() const { return "Zul::FacetNotExistException"; }
std::string OperationNotExistException::zul_name() const { return "Zul::OperationNotExistException"; }
std::string SyscallException::zul_name() const { return "Zul::SyscallException"; }
void SyscallException::print(std::ostream& out) const {
    LocalException::print(out);
    printErrno(out, error);
}
std::string SocketException::zul_name() const { return "Zul::SocketException"; }
std::string ConnectFailedException::zul_name() const { return "Zul::ConnectFailedException"; }
std::string ConnectionRefusedException::zul_name() const { return "Zul::ConnectionRefusedException"; }
std::string ConnectionLostException::zul_name() const { return "Zul::ConnectionLostException"; }
void ConnectionLostException::print(std::ostream& out) const {
    SocketException::print(out);
    if (!reason.empty()) {
        out << "\nreason: " << reason;
    } else if (error == 0) {
        out << "\nreason: the peer closed the connection";
    }
}
std::string DNSException::zul_name() const { return "Zul::DNSException"; }
void DNSException::print(std::ostream& out) const {
    LocalException::print(out);
    printErrno(out, error);
    out << "\nhost: " << host;
}
std::string TimeoutException::zul_name() const { return "Zul::TimeoutException"; }
std::string ConnectTimeoutException::zul_name() const { return "Zul::ConnectTimeoutException"; }
std::string CloseTimeoutException::zul_name() const { return "Zul::CloseTimeoutException"; }
std::string ConnectionTimeoutException::zul_name() const { return "Zul::ConnectionTimeoutException"; }
std::string ProtocolException::zul_name() const { return "Zul::ProtocolException"; }
void ProtocolException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nreason: " << reason;
}
std::string BadMagicException::zul_name() const { return "Zul::BadMagicException"; }
std::string UnsupportedProtocolException::zul_name() const { return "Zul::UnsupportedProtocolException"; }
std::string UnsupportedEncodingException::zul_name() const { return "Zul::UnsupportedEncodingException"; }
std::string UnknownMessageException::zul_name() const { return "Zul::UnknownMessageException"; }
std::string ConnectionNotValidatedException::zul_name() const { return "Zul::ConnectionNotValidatedException"; }
std::string UnknownRequestIdException::zul_name() const { return "Zul::UnknownRequestIdException"; }
std::string UnknownReplyStatusException::zul_name() const { return "Zul::UnknownReplyStatusException"; }
std::string CloseConnectionException::zul_name() const { return "Zul::CloseConnectionException"; }
std::string IllegalMessageSizeException::zul_name() const { return "Zul::IllegalMessageSizeException"; }
std::string DatagramLimitException::zul_name() const { return "Zul::DatagramLimitException"; }
std::string MarshalException::zul_name() const { return "Zul::MarshalException"; }
std::string UnmarshalOutOfBoundsException::zul_name() const { return "Zul::UnmarshalOutOfBoundsException"; }
std::string ProxyUnmarshalException::zul_name() const { return "Zul::ProxyUnmarshalException"; }
std::string EncapsulationException::zul_name() const { return "Zul::EncapsulationException"; }
std::string NoObjectFactoryException::zul_name() const { return "Zul::NoObjectFactoryException"; }
void NoObjectFactoryException::print(std::ostream& out) const {
    MarshalException::print(out);
    out << "\ntype: " << type;
}
std::string MemoryLimitException::zul_name() const { return "Zul::MemoryLimitException"; }
std::string ObjectAdapterDeactivatedException::zul_name() const { return "Zul::ObjectAdapterDeactivatedException"; }
void ObjectAdapterDeactivatedException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nname: " << name;
}
std::string ObjectAdapterIdInUseException::zul_name() const { return "Zul::ObjectAdapterIdInUseException"; }
void ObjectAdapterIdInUseException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nid: " << id;
}
std::string CommunicatorDestroyedException::zul_name() const { return "Zul::CommunicatorDestroyedException"; }
std::string AlreadyRegisteredException::zul_name() const { return "Zul::AlreadyRegisteredException"; }
void AlreadyRegisteredException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nkindOfObject: " << kindOfObject;
    out << "\nid: " << id;
}
std::string NotRegisteredException::zul_name() const { return "Zul::NotRegisteredException"; }
void NotRegisteredException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nkindOfObject: " << kindOfObject;
    out << "\nid: " << id;
}
std::string EndpointParseException::zul_name() const { return "Zul::EndpointParseException"; }
void EndpointParseException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nstr: " << str;
}
std::string ProxyParseException::zul_name() const { return "Zul::ProxyParseException"; }
void ProxyParseException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nstr: " << str;
}
std::string IdentityParseException::zul_name() const { return "Zul::IdentityParseException"; }
void IdentityParseException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nstr: " << str;
}
std::string IllegalIdentityException::zul_name() const { return "Zul::IllegalIdentityException"; }
void IllegalIdentityException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nid: " << id;
}
std::string TwowayOnlyException::zul_name() const { return "Zul::TwowayOnlyException"; }
void TwowayOnlyException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\noperation: " << operation;
}
std::string NoEndpointException::zul_name() const { return "Zul::NoEndpointException"; }
void NoEndpointException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nproxy: " << proxy;
}
std::string InitializationException::zul_name() const { return "Zul::InitializationException"; }
void InitializationException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nreason: " << reason;
}
std::string FeatureNotSupportedException::zul_name() const { return "Zul::FeatureNotSupportedException"; }
void FeatureNotSupportedException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nunsupportedFeature: " << unsupportedFeature;
}

std::string SecurityException::zul_name() const { return "Zul::SecurityException"; }
void SecurityException::print(std::ostream& out) const {
    LocalException::print(out);
    out << "\nreason: " << reason;
}

}  // namespace Zul
