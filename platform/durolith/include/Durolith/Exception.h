#pragma once

#include <Durolith/DurolithExport.h>
#include <ZulUtil/Exception.h>

#include <memory>
#include <string>

namespace Durolith {

// A failure of the persistence component: SQLite refused an operation, a
// name or argument was not acceptable, or an environment could not be
// opened. `message` says what went wrong (with SQLite's own text, the
// environment and the database) and what to do about it.
class DUROLITH_API DatabaseException : public ZulUtil::Exception {
public:
    DatabaseException() = default;
    DatabaseException(const char* file, int line);
    DatabaseException(const char* file, int line, std::string message);

    std::string zul_name() const override;
    // Writes the location and name, then ": " and the message when not empty.
    void print(std::ostream& out) const override;
    std::unique_ptr<ZulUtil::Exception> clone() const override;
    [[noreturn]] void raise() const override;

    std::string message;
};

// The record looked for is not there; raised when an iteration starts on an
// empty map.
class DUROLITH_API NotFoundException : public DatabaseException {
public:
    using DatabaseException::DatabaseException;

    std::string zul_name() const override;
    std::unique_ptr<ZulUtil::Exception> clone() const override;
    [[noreturn]] void raise() const override;
};

}  // namespace Durolith
