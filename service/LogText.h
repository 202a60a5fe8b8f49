#pragma once

#include <ZulUtil/Exception.h>

#include <string>
#include <string_view>

namespace Corvane {

// Texts for log and trace lines, which must stay one line each whatever
// a name or a failure contains. Stateless; any thread.

// `name` in double quotes, with '"' and '\' escaped by '\', a newline,
// carriage return and tab as \n, \r and \t, and every other control byte
// (and DEL) as \xHH; other bytes, UTF-8 included, as they are.
//     quoteName("a\"b\nc") == "\"a\\\"b\\nc\""
std::string quoteName(std::string_view name);

// `text` as one line: each line break, with the white space around it,
// becomes "; ", and other control bytes are written as \xHH.
//     oneLine("Zul::Kind\nid: x") == "Zul::Kind; id: x"
std::string oneLine(std::string_view text);

// The exception's text as one line; its source location ("file:line: ")
// only when `withLocation` is true, which the service asks for at trace
// level 3 and above. A user does not need the service's source paths.
std::string describeFailure(const ZulUtil::Exception& ex, bool withLocation);

// The trace level from which failures carry their source location.
inline constexpr int kLocationTraceLevel = 3;

}  // namespace Corvane
