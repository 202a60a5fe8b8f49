/*
 * Checks names before they are used for a file or a table, and renders names for SQL and for
 * messages. Each check notes the first problem it finds and raises one exception from it, with the
 * name passed through printable so that odd bytes cannot garble the text. quoteIdentifier only
 * doubles quotes; refusing empty names and NUL bytes is left to checkDatabaseName.
 */
#include "Names.h"

#include <Durolith/Exception.h>

#include <cstdio>

namespace Durolith::detail {

std::string printable(const std::string& name) {
    std::string out = "\"";
    // Reading bytes as unsigned keeps those from 0x80 up positive, so they print as two hex
    // digits; a newline becomes \x0a.
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            // Room for a backslash, an x, two digits and the terminating NUL.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void checkEnvironmentName(const std::string& envName) {
    const char* problem = nullptr;
    if (envName.empty()) {
        problem = "is empty";
    } else if (envName == "." || envName == "..") {
        problem = "names a folder";
    } else if (envName.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        // The explicit length 3 in the test makes the NUL one of the characters searched for;
        // without it the set would end before the NUL.
        problem = "contains a path separator or a NUL byte";
    }
    if (problem) {
        throw DatabaseException(__FILE__, __LINE__,
                                "environment name " + printable(envName) + " " + problem +
                                    "; an environment name must be a plain file name inside "
                                    "the folder Durolith.Home");
    }
}

void checkDatabaseName(const std::string& envName, const std::string& dbName) {
    const char* problem = nullptr;
    if (dbName.empty()) {
        problem = "is empty";
    } else if (dbName.find('\0') != std::string::npos) {
        problem = "contains a NUL byte";
    } else if (dbName.size() >= 7) {
        // SQLite ignores case in this prefix, so ASCII capitals are lowered before comparing:
        // "SQLite_x" is refused, while "sqlitex_" passes because its seventh character is not an
        // underscore.
        bool reserved = true;
        const char* prefix = "sqlite_";
        for (std::size_t i = 0; i < 7 && reserved; ++i) {
            char c = dbName[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            reserved = c == prefix[i];
        }
        if (reserved) problem = "starts with \"sqlite_\", which SQLite reserves";
    }
    if (problem) {
        throw DatabaseException(__FILE__, __LINE__,
                                "database name " + printable(dbName) + " of environment " + printable(envName) + " " +
                                    problem + "; choose another database name");
    }
}

std::string quoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        // The name a"b comes out as "a""b", which SQL reads as one identifier.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace Durolith::detail
