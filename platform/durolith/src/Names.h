#pragma once

#include <string>

namespace Durolith::detail {

// Raises DatabaseException when `envName` could name a file outside the home
// folder or no file at all: empty, ".", "..", or containing '/', '\\' or NUL.
void checkEnvironmentName(const std::string& envName);

// Raises DatabaseException when `dbName` cannot be a table of ours: empty,
// containing NUL, or in the "sqlite_" namespace that SQLite reserves.
void checkDatabaseName(const std::string& envName, const std::string& dbName);

// `name` as an SQL identifier in double quotes, inner quotes doubled.
std::string quoteIdentifier(const std::string& name);

// `name` in double quotes with control and non-ASCII bytes as \xHH, for
// messages.
std::string printable(const std::string& name);

}  // namespace Durolith::detail
