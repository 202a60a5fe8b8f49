#pragma once

#include <Zul/Config.h>

#include <stdexcept>
#include <string>

namespace Tessary {

// A description that cannot be understood; the message says why.
class DescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the property Tessary.Service.<Name> says about one service:
//
//     LIBRARY[:ENTRY] [ARGS...]
//
// LIBRARY is a path (it contains '/') or a bare name: "corvane" means
// libcorvane.so, a name that contains ".so" is taken as a file name. ENTRY is
// the entry point's symbol name, "create" when omitted. ARGS are separated by
// blanks; single or double quotes keep blanks inside one argument, and a
// backslash outside single quotes takes the next character literally.
// A plain value; any thread may use it.
struct ServiceDescription {
    static constexpr const char* kDefaultEntry = "create";

    std::string library;
    std::string entry = kDefaultEntry;
    Zul::StringSeq args;

    // Raises DescriptionError for an empty value, an empty library or entry
    // name, an unterminated quote or a trailing backslash.
    static ServiceDescription parse(const std::string& value);
};

}  // namespace Tessary
