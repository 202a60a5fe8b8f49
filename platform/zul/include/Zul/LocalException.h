#pragma once

#include <Zul/ZulExport.h>
#include <Zul/Identity.h>
#include <ZulUtil/Exception.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace Zul {

// Base of every failure raised by the middleware itself (as opposed to the
// user exceptions that operations declare). Each kind below names itself
// "Zul::<Kind>" and prints its members after the name.
class ZUL_API LocalException : public ZulUtil::Exception {
public:
    using ZulUtil::Exception::Exception;
    std::string zul_name() const override;
    std::unique_ptr<ZulUtil::Exception> clone() const override;
    [[noreturn]] void raise() const override;
    // A copy of the same dynamic type, as a LocalException.
    std::unique_ptr<LocalException> cloneLocal() const;
};

// Implements clone() and raise() of a kind once for all kinds.
template <typename Derived, typename Base>
class LocalExceptionHelper : public Base {
public:
    using Base::Base;
    std::unique_ptr<ZulUtil::Exception> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    [[noreturn]] void raise() const override { throw static_cast<const Derived&>(*this); }
};

// The peer failed with something that is not a middleware failure; `unknown` says what.
class ZUL_API UnknownException : public LocalExceptionHelper<UnknownException, LocalException> {
public:
    using LocalExceptionHelper<UnknownException, LocalException>::LocalExceptionHelper;
    UnknownException(const char* file, int line, std::string unknown_)
        : LocalExceptionHelper<UnknownException, LocalException>(file, line) {
        unknown = std::move(unknown_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string unknown;
};

// The peer failed with a middleware failure that cannot be sent as itself.
class ZUL_API UnknownLocalException : public LocalExceptionHelper<UnknownLocalException, UnknownException> {
public:
    using LocalExceptionHelper<UnknownLocalException, UnknownException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// The peer raised a user exception that the operation does not declare; `unknown` holds its type id.
class ZUL_API UnknownUserException : public LocalExceptionHelper<UnknownUserException, UnknownException> {
public:
    using LocalExceptionHelper<UnknownUserException, UnknownException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A request could not be dispatched to its target.
class ZUL_API RequestFailedException : public LocalExceptionHelper<RequestFailedException, LocalException> {
public:
    using LocalExceptionHelper<RequestFailedException, LocalException>::LocalExceptionHelper;
    RequestFailedException(const char* file, int line, Identity id_, std::string facet_, std::string operation_)
        : LocalExceptionHelper<RequestFailedException, LocalException>(file, line) {
        id = std::move(id_);
        facet = std::move(facet_);
        operation = std::move(operation_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    Identity id;
    std::string facet;
    std::string operation;
};

// No servant has the request's identity.
class ZUL_API ObjectNotExistException : public LocalExceptionHelper<ObjectNotExistException, RequestFailedException> {
public:
    using LocalExceptionHelper<ObjectNotExistException, RequestFailedException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// The servant has no such facet.
class ZUL_API FacetNotExistException : public LocalExceptionHelper<FacetNotExistException, RequestFailedException> {
public:
    using LocalExceptionHelper<FacetNotExistException, RequestFailedException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// The servant has no such operation.
class ZUL_API OperationNotExistException : public LocalExceptionHelper<OperationNotExistException, RequestFailedException> {
public:
    using LocalExceptionHelper<OperationNotExistException, RequestFailedException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A system call failed; `error` is errno.
class ZUL_API SyscallException : public LocalExceptionHelper<SyscallException, LocalException> {
public:
    using LocalExceptionHelper<SyscallException, LocalException>::LocalExceptionHelper;
    SyscallException(const char* file, int line, int error_)
        : LocalExceptionHelper<SyscallException, LocalException>(file, line) {
        error = std::move(error_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    int error = 0;
};

// A socket operation failed.
class ZUL_API SocketException : public LocalExceptionHelper<SocketException, SyscallException> {
public:
    using LocalExceptionHelper<SocketException, SyscallException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A connection could not be established.
class ZUL_API ConnectFailedException : public LocalExceptionHelper<ConnectFailedException, SocketException> {
public:
    using LocalExceptionHelper<ConnectFailedException, SocketException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// The peer refused the connection: nothing listens there.
class ZUL_API ConnectionRefusedException : public LocalExceptionHelper<ConnectionRefusedException, ConnectFailedException> {
public:
    using LocalExceptionHelper<ConnectionRefusedException, ConnectFailedException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// An established connection broke; `error` is 0 when the peer closed it.
// `reason`, when not empty, says what that probably means.
class ZUL_API ConnectionLostException : public LocalExceptionHelper<ConnectionLostException, SocketException> {
public:
    using LocalExceptionHelper<ConnectionLostException, SocketException>::LocalExceptionHelper;
    ConnectionLostException(const char* file, int line, int error_, std::string reason_)
        : LocalExceptionHelper<ConnectionLostException, SocketException>(file, line, error_) {
        reason = std::move(reason_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string reason;
};

// A host name could not be resolved.
class ZUL_API DNSException : public LocalExceptionHelper<DNSException, LocalException> {
public:
    using LocalExceptionHelper<DNSException, LocalException>::LocalExceptionHelper;
    DNSException(const char* file, int line, int error_, std::string host_)
        : LocalExceptionHelper<DNSException, LocalException>(file, line) {
        error = std::move(error_);
        host = std::move(host_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    int error = 0;
    std::string host;
};

// An invocation did not complete in time.
class ZUL_API TimeoutException : public LocalExceptionHelper<TimeoutException, LocalException> {
public:
    using LocalExceptionHelper<TimeoutException, LocalException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// Establishing a connection took too long.
class ZUL_API ConnectTimeoutException : public LocalExceptionHelper<ConnectTimeoutException, TimeoutException> {
public:
    using LocalExceptionHelper<ConnectTimeoutException, TimeoutException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// Closing a connection took too long.
class ZUL_API CloseTimeoutException : public LocalExceptionHelper<CloseTimeoutException, TimeoutException> {
public:
    using LocalExceptionHelper<CloseTimeoutException, TimeoutException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A connection made no progress within its deadline and was closed.
class ZUL_API ConnectionTimeoutException : public LocalExceptionHelper<ConnectionTimeoutException, TimeoutException> {
public:
    using LocalExceptionHelper<ConnectionTimeoutException, TimeoutException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// The peer broke the wire protocol.
class ZUL_API ProtocolException : public LocalExceptionHelper<ProtocolException, LocalException> {
public:
    using LocalExceptionHelper<ProtocolException, LocalException>::LocalExceptionHelper;
    ProtocolException(const char* file, int line, std::string reason_)
        : LocalExceptionHelper<ProtocolException, LocalException>(file, line) {
        reason = std::move(reason_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string reason;
};

// A frame did not start with the protocol's magic.
class ZUL_API BadMagicException : public LocalExceptionHelper<BadMagicException, ProtocolException> {
public:
    using LocalExceptionHelper<BadMagicException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A frame carries a protocol version we do not speak.
class ZUL_API UnsupportedProtocolException : public LocalExceptionHelper<UnsupportedProtocolException, ProtocolException> {
public:
    using LocalExceptionHelper<UnsupportedProtocolException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// An encapsulation carries an encoding version we do not read.
class ZUL_API UnsupportedEncodingException : public LocalExceptionHelper<UnsupportedEncodingException, ProtocolException> {
public:
    using LocalExceptionHelper<UnsupportedEncodingException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A frame has an unknown message type.
class ZUL_API UnknownMessageException : public LocalExceptionHelper<UnknownMessageException, ProtocolException> {
public:
    using LocalExceptionHelper<UnknownMessageException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A connection sent something before validating.
class ZUL_API ConnectionNotValidatedException : public LocalExceptionHelper<ConnectionNotValidatedException, ProtocolException> {
public:
    using LocalExceptionHelper<ConnectionNotValidatedException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A reply names a request that is not waiting.
class ZUL_API UnknownRequestIdException : public LocalExceptionHelper<UnknownRequestIdException, ProtocolException> {
public:
    using LocalExceptionHelper<UnknownRequestIdException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A reply carries an unknown dispatch status.
class ZUL_API UnknownReplyStatusException : public LocalExceptionHelper<UnknownReplyStatusException, ProtocolException> {
public:
    using LocalExceptionHelper<UnknownReplyStatusException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// The peer closed the connection gracefully; requests not yet dispatched may be retried.
class ZUL_API CloseConnectionException : public LocalExceptionHelper<CloseConnectionException, ProtocolException> {
public:
    using LocalExceptionHelper<CloseConnectionException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A frame announces an impossible size.
class ZUL_API IllegalMessageSizeException : public LocalExceptionHelper<IllegalMessageSizeException, ProtocolException> {
public:
    using LocalExceptionHelper<IllegalMessageSizeException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A message does not fit in one datagram.
class ZUL_API DatagramLimitException : public LocalExceptionHelper<DatagramLimitException, ProtocolException> {
public:
    using LocalExceptionHelper<DatagramLimitException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// Bytes could not be encoded or decoded.
class ZUL_API MarshalException : public LocalExceptionHelper<MarshalException, ProtocolException> {
public:
    using LocalExceptionHelper<MarshalException, ProtocolException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A read ran past the end of its data.
class ZUL_API UnmarshalOutOfBoundsException : public LocalExceptionHelper<UnmarshalOutOfBoundsException, MarshalException> {
public:
    using LocalExceptionHelper<UnmarshalOutOfBoundsException, MarshalException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// A proxy could not be decoded.
class ZUL_API ProxyUnmarshalException : public LocalExceptionHelper<ProxyUnmarshalException, MarshalException> {
public:
    using LocalExceptionHelper<ProxyUnmarshalException, MarshalException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// An encapsulation's size or version does not fit.
class ZUL_API EncapsulationException : public LocalExceptionHelper<EncapsulationException, MarshalException> {
public:
    using LocalExceptionHelper<EncapsulationException, MarshalException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// No factory can make an object of `type`.
class ZUL_API NoObjectFactoryException : public LocalExceptionHelper<NoObjectFactoryException, MarshalException> {
public:
    using LocalExceptionHelper<NoObjectFactoryException, MarshalException>::LocalExceptionHelper;
    NoObjectFactoryException(const char* file, int line, std::string type_)
        : LocalExceptionHelper<NoObjectFactoryException, MarshalException>(file, line) {
        type = std::move(type_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string type;
};

// A message is larger than the configured maximum.
class ZUL_API MemoryLimitException : public LocalExceptionHelper<MemoryLimitException, MarshalException> {
public:
    using LocalExceptionHelper<MemoryLimitException, MarshalException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// The object adapter `name` has been deactivated.
class ZUL_API ObjectAdapterDeactivatedException : public LocalExceptionHelper<ObjectAdapterDeactivatedException, LocalException> {
public:
    using LocalExceptionHelper<ObjectAdapterDeactivatedException, LocalException>::LocalExceptionHelper;
    ObjectAdapterDeactivatedException(const char* file, int line, std::string name_)
        : LocalExceptionHelper<ObjectAdapterDeactivatedException, LocalException>(file, line) {
        name = std::move(name_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string name;
};

// An object adapter with this name already exists.
class ZUL_API ObjectAdapterIdInUseException : public LocalExceptionHelper<ObjectAdapterIdInUseException, LocalException> {
public:
    using LocalExceptionHelper<ObjectAdapterIdInUseException, LocalException>::LocalExceptionHelper;
    ObjectAdapterIdInUseException(const char* file, int line, std::string id_)
        : LocalExceptionHelper<ObjectAdapterIdInUseException, LocalException>(file, line) {
        id = std::move(id_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string id;
};

// The communicator has been destroyed.
class ZUL_API CommunicatorDestroyedException : public LocalExceptionHelper<CommunicatorDestroyedException, LocalException> {
public:
    using LocalExceptionHelper<CommunicatorDestroyedException, LocalException>::LocalExceptionHelper;
    std::string zul_name() const override;
};

// Something is already registered under this id.
class ZUL_API AlreadyRegisteredException : public LocalExceptionHelper<AlreadyRegisteredException, LocalException> {
public:
    using LocalExceptionHelper<AlreadyRegisteredException, LocalException>::LocalExceptionHelper;
    AlreadyRegisteredException(const char* file, int line, std::string kindOfObject_, std::string id_)
        : LocalExceptionHelper<AlreadyRegisteredException, LocalException>(file, line) {
        kindOfObject = std::move(kindOfObject_);
        id = std::move(id_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string kindOfObject;
    std::string id;
};

// Nothing is registered under this id.
class ZUL_API NotRegisteredException : public LocalExceptionHelper<NotRegisteredException, LocalException> {
public:
    using LocalExceptionHelper<NotRegisteredException, LocalException>::LocalExceptionHelper;
    NotRegisteredException(const char* file, int line, std::string kindOfObject_, std::string id_)
        : LocalExceptionHelper<NotRegisteredException, LocalException>(file, line) {
        kindOfObject = std::move(kindOfObject_);
        id = std::move(id_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string kindOfObject;
    std::string id;
};

// Endpoint text could not be parsed; `str` says what and where.
class ZUL_API EndpointParseException : public LocalExceptionHelper<EndpointParseException, LocalException> {
public:
    using LocalExceptionHelper<EndpointParseException, LocalException>::LocalExceptionHelper;
    EndpointParseException(const char* file, int line, std::string str_)
        : LocalExceptionHelper<EndpointParseException, LocalException>(file, line) {
        str = std::move(str_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string str;
};

// Proxy text could not be parsed; `str` says what and where.
class ZUL_API ProxyParseException : public LocalExceptionHelper<ProxyParseException, LocalException> {
public:
    using LocalExceptionHelper<ProxyParseException, LocalException>::LocalExceptionHelper;
    ProxyParseException(const char* file, int line, std::string str_)
        : LocalExceptionHelper<ProxyParseException, LocalException>(file, line) {
        str = std::move(str_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string str;
};

// Identity text could not be parsed; `str` says what and where.
class ZUL_API IdentityParseException : public LocalExceptionHelper<IdentityParseException, LocalException> {
public:
    using LocalExceptionHelper<IdentityParseException, LocalException>::LocalExceptionHelper;
    IdentityParseException(const char* file, int line, std::string str_)
        : LocalExceptionHelper<IdentityParseException, LocalException>(file, line) {
        str = std::move(str_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string str;
};

// An identity that cannot be used here (for instance an empty name).
class ZUL_API IllegalIdentityException : public LocalExceptionHelper<IllegalIdentityException, LocalException> {
public:
    using LocalExceptionHelper<IllegalIdentityException, LocalException>::LocalExceptionHelper;
    IllegalIdentityException(const char* file, int line, Identity id_)
        : LocalExceptionHelper<IllegalIdentityException, LocalException>(file, line) {
        id = std::move(id_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    Identity id;
};

// The operation needs a twoway proxy.
class ZUL_API TwowayOnlyException : public LocalExceptionHelper<TwowayOnlyException, LocalException> {
public:
    using LocalExceptionHelper<TwowayOnlyException, LocalException>::LocalExceptionHelper;
    TwowayOnlyException(const char* file, int line, std::string operation_)
        : LocalExceptionHelper<TwowayOnlyException, LocalException>(file, line) {
        operation = std::move(operation_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string operation;
};

// The proxy has no endpoint that can be used.
class ZUL_API NoEndpointException : public LocalExceptionHelper<NoEndpointException, LocalException> {
public:
    using LocalExceptionHelper<NoEndpointException, LocalException>::LocalExceptionHelper;
    NoEndpointException(const char* file, int line, std::string proxy_)
        : LocalExceptionHelper<NoEndpointException, LocalException>(file, line) {
        proxy = std::move(proxy_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string proxy;
};

// The runtime could not be set up as configured.
class ZUL_API InitializationException : public LocalExceptionHelper<InitializationException, LocalException> {
public:
    using LocalExceptionHelper<InitializationException, LocalException>::LocalExceptionHelper;
    InitializationException(const char* file, int line, std::string reason_)
        : LocalExceptionHelper<InitializationException, LocalException>(file, line) {
        reason = std::move(reason_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string reason;
};

// A feature the runtime does not offer.
class ZUL_API FeatureNotSupportedException : public LocalExceptionHelper<FeatureNotSupportedException, LocalException> {
public:
    using LocalExceptionHelper<FeatureNotSupportedException, LocalException>::LocalExceptionHelper;
    FeatureNotSupportedException(const char* file, int line, std::string unsupportedFeature_)
        : LocalExceptionHelper<FeatureNotSupportedException, LocalException>(file, line) {
        unsupportedFeature = std::move(unsupportedFeature_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string unsupportedFeature;
};

// A TLS handshake failed or a secure endpoint cannot be used as configured:
// `reason` names the peer and what to check.
class ZUL_API SecurityException : public LocalExceptionHelper<SecurityException, LocalException> {
public:
    using LocalExceptionHelper<SecurityException, LocalException>::LocalExceptionHelper;
    SecurityException(const char* file, int line, std::string reason_)
        : LocalExceptionHelper<SecurityException, LocalException>(file, line) {
        reason = std::move(reason_);
    }
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::string reason;
};

}  // namespace Zul
