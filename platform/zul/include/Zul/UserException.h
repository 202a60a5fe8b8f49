#pragma once

#include <Zul/ZulExport.h>
#include <ZulUtil/Exception.h>

#include <functional>
#include <memory>
#include <string>

namespace Zul {

class MarshalStream;

// Base of the exceptions that operations declare. They cross the wire: the
// servant's dispatcher writes one into the reply, and the caller's proxy
// reads it back and raises it as itself when the operation declares it, or
// as UnknownUserException when it does not.
//
// On the wire a user exception is its type id (for instance
// "::Corvane::TopicExists") followed by its data members, all inside one
// encapsulation, so a reader that does not know the type can skip it.
class ZUL_API UserException : public ZulUtil::Exception {
public:
    using ZulUtil::Exception::Exception;

    // The type id, for instance "::Corvane::TopicExists".
    virtual std::string zul_id() const = 0;

    // Write / read the data members only (the type id is the runtime's).
    virtual void writeMembers(MarshalStream& os) const = 0;
    virtual void readMembers(MarshalStream& is) = 0;
};

// Makes empty user exceptions by type id, so a reply can be raised as the
// declared exception it carries. Interface libraries register their
// exceptions when they are loaded; the table is filled before main() and
// read-only afterwards, and lookups take a lock.
using UserExceptionFactory = std::function<std::unique_ptr<UserException>()>;
ZUL_API void registerUserExceptionFactory(const std::string& typeId, UserExceptionFactory factory);
// A new exception of the type id, or null when none is registered.
ZUL_API std::unique_ptr<UserException> createUserException(const std::string& typeId);

// The table of interface checksums: type id to the checksum of the
// definition text that the interface was built from. Interface libraries add
// their entries when they are loaded.
ZUL_API void registerInterfaceChecksum(const std::string& typeId, const std::string& checksum);

}  // namespace Zul
